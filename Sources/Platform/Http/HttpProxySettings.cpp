/*
 * Picks the proxy variables out of an environment snapshot and chooses one by URL scheme, working
 * on its own copies, so later environment changes do not show.
 */
#include "HttpProxySettings.h"

#include "Support/Environment.h"

#include <initializer_list>

namespace tessaray {

namespace {

// The first of `names` that is set to something other than "".
std::string firstSet(const std::map<std::string, std::string>& variables, std::initializer_list<const char*> names) {
    // An empty value falls through to the next name: https_proxy set to "" and HTTPS_PROXY to
    // "p:1" gives "p:1".
    for (const char* name : names)
        if (const auto found = variables.find(name); found != variables.end() && !found->second.empty())
            return found->second;
    return {};
}

}  // namespace

HttpProxySettings HttpProxySettings::from(const std::map<std::string, std::string>& variables) {
    HttpProxySettings settings;
    settings.httpProxy = firstSet(variables, {"http_proxy"});
    settings.httpsProxy = firstSet(variables, {"https_proxy", "HTTPS_PROXY"});
    settings.allProxy = firstSet(variables, {"all_proxy", "ALL_PROXY"});
    settings.noProxy = firstSet(variables, {"no_proxy", "NO_PROXY"});
    return settings;
}

HttpProxySettings HttpProxySettings::current() { return from(Environment::snapshot()); }

// The reference points into this object and must not outlive it.
const std::string& HttpProxySettings::proxyFor(std::string_view scheme) const {
    // Case matters: "HTTP" matches neither name and gets allProxy.
    const std::string& own = scheme == "http" ? httpProxy : scheme == "https" ? httpsProxy : allProxy;
    return own.empty() ? allProxy : own;
}

}  // namespace tessaray
