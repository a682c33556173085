# Runs the gallery into a fresh folder, then reads every picture it lists
# back with check-pictures.py (written, a valid PNG, not one colour).
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${GALLERY} --out ${OUT} --scale ${SCALE} --font-scale ${FONT} RESULT_VARIABLE code)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "dialog-gallery exited with ${code}")
endif()
execute_process(COMMAND python3 ${CHECK} ${OUT} RESULT_VARIABLE code)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "the pictures of ${OUT} are not all whole")
endif()
