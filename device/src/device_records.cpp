/*
 * Records a device's transport as 1 for TCP/IP, otherwise 0.
 */
#include "lorrow/ica_device_records.h"

void Kelvo_ICADevice::setInterfaceWithICDevice(const imagecapture::ICDevice& device) {
    interface = device.transportType() == imagecapture::kTransportTypeTCPIP ? 1 : 0;
}
