# `make package`: the Debian package of the default install (the programs a
# user runs, their libraries and plug-ins, share/orbellina, the desktop entry,
# metainfo, icons and manual pages; not the developers' tools of component
# "tools"), installed under /usr. Its library dependencies come from
# dpkg-shlibdeps; the packages it loads at run time without linking them are
# named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbellina)
set(CPACK_PACKAGE_VENDOR Vessa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scan documents and photos with one click")
set(CPACK_PACKAGE_DESCRIPTION
    "Orbellina is a desktop scanning application with one-click scan functions.\n\
It scans page by page from the scanners SANE finds (or a built-in simulated\n\
scanner), saves JPEG with Exif, TIFF, PNG, PDF, multi-page and searchable PDF,\n\
and hands the files on to other applications. A button agent starts a scan\n\
when a scanner's scan button is pressed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orbellina developers <orbellina@vessa.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own shared libraries, which the programs find in usr/lib/orbellina.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/lib/orbellina)
# Loaded at run time, not linked: Qt's platform plug-ins (the window on X11 and
# Wayland) and its SVG image plug-in (the pictures and icons).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# The OCR languages of searchable PDF and orientation, and the hand-off to
# other programs (xdg-open, xdg-email).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr-eng, tesseract-ocr-osd, xdg-utils")
include(CPack)
