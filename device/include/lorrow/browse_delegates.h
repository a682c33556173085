// What the device layer tells outside it: the application delegate's protocol
// (devices added and removed, button information), the main window's protocol
// for network device changes, and the names of the layer's in-process
// notifications.
#pragma once

#include "foundation/plist.h"
#include "lorrow/export.h"

// In-process notifications.
inline constexpr const char* YSQICA_NOTIFICATION_PROGRESS_CLOSE = "YsqICA_progress_close";
inline constexpr const char* YSQICA_NOTIFICATION_FOUND_BONJOUR = "FoundBonjour";
inline constexpr const char* YSQICA_NOTIFICATION_FOUND_BROWSER = "FoundBrowser";
inline constexpr const char* YSQICA_NOTIFICATION_APP_BECOME_ACTIVE = "appBecomeActiveFromMainPost";
inline constexpr const char* YSQICA_NOTIFICATION_APP_RESIGN_ACTIVE = "appResignActiveFromMainPost";
// Bonjour discovery has seen the image-capture device of an accepted service;
// userInfo {"model": the service name}. The device list probes it again.
inline constexpr const char* YSQICA_NOTIFICATION_BONJOUR_DEVICE_READY = "BonjourDeviceReady";

// The application delegate's protocol; every method is optional and sent only
// when respondsTo() says so. changeDevice: a scanner listed before its test
// scan ended has had the scan's findings ("cr", "push") stored in its entry of
// the connected-devices list (on a global queue).
class LORROW_EXPORT Kelvo_ICABrowseDelegate {
  public:
    enum Method { kAddDevice, kRemoveDevice, kRecieveButtonInfo, kChangeDevice };
    virtual ~Kelvo_ICABrowseDelegate();
    virtual bool respondsTo(Method m) const = 0;
    virtual void addDevice();
    virtual void removeDevice();
    virtual void recieveButtonInfo(const foundation::Value& info);
    virtual void changeDevice();
};

// The main window's protocol for network device changes: 0 the list changed,
// 1 a device is about to go, 2 a device went; other values are ignored.
class LORROW_EXPORT Kelvo_ICABonjourDelegate {
  public:
    virtual ~Kelvo_ICABonjourDelegate();
    virtual void updateBonjourDevice(int what) = 0;
};
