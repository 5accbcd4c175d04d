#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessaray {

// The proxy variables of the environment, read the way libcurl reads them, from a snapshot taken
// through `Environment`. libcurl would otherwise call getenv on every transfer, on its own thread,
// while another thread may be changing the environment with setenv.
struct HttpProxySettings {
    // Empty when unset; as with libcurl, a variable set to "" counts as unset.
    std::string httpProxy;   // http_proxy; HTTP_PROXY is ignored, as libcurl does (a CGI sets it from a header)
    std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
    std::string allProxy;    // all_proxy, else ALL_PROXY
    std::string noProxy;     // no_proxy, else NO_PROXY

    static HttpProxySettings from(const std::map<std::string, std::string>& variables);
    // From Environment::snapshot().
    static HttpProxySettings current();

    // The proxy for a URL of that scheme (lower case): its own variable, else the all-schemes
    // one; empty for none.
    const std::string& proxyFor(std::string_view scheme) const;
};

}  // namespace tessaray
