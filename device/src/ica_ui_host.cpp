#include "lorrow/ica_ui_host.h"

Kelvo_ICAUIOnDelegate::~Kelvo_ICAUIOnDelegate() = default;

Kelvo_ICAUIOn::Kelvo_ICAUIOn(std::string savePath) : savePath_(std::move(savePath)) {}

void Kelvo_ICAUIOn::setDelegate(std::weak_ptr<Kelvo_ICAUIOnDelegate> d) { delegate_ = std::move(d); }

bool Kelvo_ICAUIOn::displayUIofICA(const std::shared_ptr<imagecapture::ICScannerDevice>&) { return false; }

void Kelvo_ICAUIOn::closeWindow(const foundation::Error&) {}
