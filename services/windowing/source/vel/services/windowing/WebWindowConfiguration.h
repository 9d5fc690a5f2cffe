#pragma once

// The configuration of a web window: a QML window's, with the page it loads first, the objects
// the page may reach over the web channel and whether right-clicks reach the page.

#include <vel/services/jsinterop/Proxy.h>
#include <vel/services/windowing/WindowConfiguration.h>

#include <string>
#include <utility>
#include <vector>

namespace vel::services::windowing {

class WebWindowConfiguration : public QmlWindowConfiguration {
public:
    WebWindowConfiguration() = default;
    WebWindowConfiguration(const QmlWindowConfiguration& base, std::string startUrl,
                           std::vector<vel::services::jsinterop::SharedWebProxyBase> proxies, bool disableRightClicks)
        : QmlWindowConfiguration(base),
          url(std::move(startUrl)),
          disableRightClick(disableRightClicks),
          mJsBridgeProxies(std::move(proxies)) {}

    // Published in this order, under their names.
    const std::vector<vel::services::jsinterop::SharedWebProxyBase>& jsBridgeProxies() const {
        return mJsBridgeProxies;
    }

    // The first page, UTF-8.
    std::string url;
    // Swallow right-button releases so the page shows no context menu.
    bool disableRightClick = false;

private:
    std::vector<vel::services::jsinterop::SharedWebProxyBase> mJsBridgeProxies;
};

}  // namespace vel::services::windowing
