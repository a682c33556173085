// Owners of the engine's records (conversion, image, option) for the driver's
// operations: each is made by its factory and deleted when the owner ends.
#pragma once

#include <string>

#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

namespace core {

class XformRecord {
  public:
    XformRecord();
    ~XformRecord();
    XformRecord(const XformRecord&) = delete;
    XformRecord& operator=(const XformRecord&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    ISM_XFORM_INFO* get() const { return p_; }
    ISM_XFORM_INFO* operator->() const { return p_; }
    void reset();

  private:
    ISM_XFORM_INFO* p_ = nullptr;
};

// An image record with input and output paths and a property (all zero when
// null).
class ImageRecord {
  public:
    ImageRecord(const std::string& in, const std::string& out, const SM_ImageProperty_Struct* property);
    ~ImageRecord();
    ImageRecord(const ImageRecord&) = delete;
    ImageRecord& operator=(const ImageRecord&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    ISM_IMAGE_INFO* get() const { return p_; }
    ISM_IMAGE_INFO* operator->() const { return p_; }

  private:
    ISM_IMAGE_INFO* p_ = nullptr;
};

// An option record: rotation code and automatic image processing (4080 on,
// 4081 off).
class OptionRecord {
  public:
    OptionRecord(int rotation, bool autoImageProcess);
    ~OptionRecord();
    OptionRecord(const OptionRecord&) = delete;
    OptionRecord& operator=(const OptionRecord&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    ISM_OPTION_INFO* get() const { return p_; }

  private:
    ISM_OPTION_INFO* p_ = nullptr;
};

// The image property an image object gives the engine: the file's pixel depth
// as bits per sample and samples per pixel (1: 1 x 1, 8: 8 x 1, 16: 16 x 1,
// 24: 8 x 3, 32: 8 x 4, 48: 16 x 3, else 8 x 3); negative sizes as 0.
SM_ImageProperty_Struct ImagePropertyOf(int fileDepth, int width, int height, int resolution);

}  // namespace core
