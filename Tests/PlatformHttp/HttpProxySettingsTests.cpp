#include "Platform/Http/HttpProxySettings.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

namespace tessaray {
namespace {

TEST(HttpProxySettings, ReadsTheVariablesAsLibcurlDoes) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::string http;
        std::string https;
        std::string noProxy;
    };
    const Case cases[] = {
        {{}, "", "", ""},
        {{{"http_proxy", "h:1"}, {"HTTP_PROXY", "H:2"}}, "h:1", "", ""},
        // Only the lower-case name counts for http; the upper-case one is what a CGI sets from a header.
        {{{"HTTP_PROXY", "H:2"}}, "", "", ""},
        {{{"HTTP_PROXY", "H:2"}, {"all_proxy", "a:3"}}, "a:3", "a:3", ""},
        {{{"https_proxy", "s:4"}, {"HTTPS_PROXY", "S:5"}}, "", "s:4", ""},
        // A variable set to nothing counts as unset.
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "S:5"}, {"http_proxy", ""}, {"ALL_PROXY", "A:6"}}, "A:6", "S:5", ""},
        {{{"all_proxy", "a:3"}, {"ALL_PROXY", "A:6"}, {"http_proxy", "h:1"}}, "h:1", "a:3", ""},
        {{{"no_proxy", "example.com"}, {"NO_PROXY", "other.com"}}, "", "", "example.com"},
        {{{"no_proxy", ""}, {"NO_PROXY", "*"}}, "", "", "*"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        const auto settings = HttpProxySettings::from(c.variables);
        EXPECT_EQ(settings.proxyFor("http"), c.http);
        EXPECT_EQ(settings.proxyFor("https"), c.https);
        EXPECT_EQ(settings.noProxy, c.noProxy);
    }
}

}  // namespace
}  // namespace tessaray
