// Errors of the device layer: two domains, the layer's own codes (module byte
// 0x0F) and the exception that carries an error through code that throws.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "foundation/error.h"
#include "lorrow/export.h"

// The device layer's own errors, and the image-capture driver's (codes kept).
inline constexpr const char* YSQICA_ERROR_DOMAIN_YSQICA = "com.vessa.orbellina.ysqica";
inline constexpr const char* YSQICA_ERROR_DOMAIN_ICADRIVER = "com.vessa.orbellina.icadriver";

enum YsqICAErrorCode : std::uint32_t {
    YSQICA_ERR_CAPABILITY_NOT_READ = 0xF1E00,  // capabilities could not be read again before opening
    YSQICA_ERR_NO_DOCUMENT = 0xF1F13,          // no document in the feeder
    YSQICA_ERR_DEVICE_LOST = 0xF9200,          // removed during the scan, or not found
    YSQICA_ERR_PAGE_NOT_TAKEN = 0xF9300,       // a page file could not be taken in
    YSQICA_ERR_SIZE = 0xF9400,                 // the image exceeds the maximum (other limits)
    YSQICA_ERR_SIZE_10208 = 0xF9401,           // ... of 10208 x 10208
    YSQICA_ERR_SIZE_10208_14032 = 0xF9402,     // ... of 10208 x 14032
    YSQICA_ERR_SIZE_21000_30000 = 0xF9403,     // ... of 21000 x 30000
    YSQICA_ERR_NO_MEMORY = 0xF9801,            // out of memory, or over the byte budget
    YSQICA_ERR_MALLOC_EXCEPTION = 0xF9810,     // an out-of-memory exception
    YSQICA_ERR_NOT_CONNECTED_USB = 0xF9C00,    // scanner not connected (USB); +1: no answer in time
    YSQICA_ERR_NOT_CONNECTED_NW = 0xF9D00,     // scanner not connected (network); +1: no answer in time
    YSQICA_ERR_MISSING_ARGUMENT = 0xFCA01,     // a required argument is missing
    YSQICA_ERR_ROTATION_REPLACE = 0xFCA02,     // the turned page could not replace the page
    YSQICA_ERR_PUSH_PENDING = 0xFCA06,         // a network push scan is pending (dropped by the facade)
    YSQICA_ERR_NO_ELEMENT = 0xFCA07,           // a value has no element in a feature, or cannot be set
    YSQICA_ERR_SEND_FAILED = 0xFCA08,          // the selection could not be sent to the agent
    YSQICA_ERR_EXCEPTION = 0xFCA10,            // an exception of any other kind
    YSQICA_ERR_EXCEPTION_RANGE = 0xFCA12,      // std::out_of_range
    YSQICA_ERR_EXCEPTION_ARGUMENT = 0xFCA13,   // std::invalid_argument
    YSQICA_ERR_EXCEPTION_LOGIC = 0xFCA14,      // any other std::logic_error
    YSQICA_ERR_CAPABILITY_CHANGED = 0xFEA00,   // the capabilities changed since recorded
    YSQICA_ERR_ROTATION = 0xFF200,             // turning a page failed
};

// The exception named "YsqICA_NSError_Data": carries an error out of code that
// throws; errorWithException gives the error back.
class LORROW_EXPORT YsqICA_NSError_Data : public std::exception {
  public:
    static constexpr const char* kName = "YsqICA_NSError_Data";
    explicit YsqICA_NSError_Data(foundation::Error error) : error_(std::move(error)) {}
    const foundation::Error& error() const { return error_; }
    const char* what() const noexcept override { return kName; }

  private:
    foundation::Error error_;
};

// An error of the device layer's domain.
LORROW_EXPORT foundation::Error ysqicaError(std::uint32_t code);
