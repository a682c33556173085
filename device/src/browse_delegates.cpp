/*
 * Defines the destructors of the two delegate classes and empty bodies for the device and button
 * notifications.
 */
#include "lorrow/browse_delegates.h"

Kelvo_ICABrowseDelegate::~Kelvo_ICABrowseDelegate() = default;
void Kelvo_ICABrowseDelegate::addDevice() {}
void Kelvo_ICABrowseDelegate::removeDevice() {}
void Kelvo_ICABrowseDelegate::recieveButtonInfo(const foundation::Value&) {}
void Kelvo_ICABrowseDelegate::changeDevice() {}
Kelvo_ICABonjourDelegate::~Kelvo_ICABonjourDelegate() = default;
