// Cases follow the URL Standard's parser run without a base URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validation/url_validity.hpp"

namespace zelk {
namespace {

// Holds just the verdict, so a row cannot tell why an address is refused. The input is a byte
// string, which lets rows carry raw UTF-8, tabs and line breaks.
struct UrlCase {
    std::string input;
    bool valid;
};

TEST(UrlValidity, BasicParserTable) {
    // Numeric rows sit on the limits: port 65535 passes and 65536 fails; 4294967295 fills the 32
    // bits of an IPv4 address and 4294967296 overflows them. A host is read as IPv4 when its last
    // label is a number, so "a.1" fails while "1.a" is an ordinary domain. The last part fills the
    // remaining bytes, making 0x7f.1 the same as 127.0.0.1. A leading zero means octal, which is
    // why 09 fails but 0177 works.
    const std::vector<UrlCase> cases = {
        // schemes
        {"http://example.com", true},
        {"HTTP://EXAMPLE.COM", true},
        {"mailto:someone@example.com", true},
        {"a:", true},
        {"a+b-c.d:x", true},
        {"example.com", false},
        {"/relative/path", false},
        {"//example.com", false},
        {"1http://example.com", false},
        {"", false},
        {"  \t http://example.com \n ", true},
        {"ht\ntp://exa\tmple.com", true},
        // special schemes need a host
        {"http://", false},
        {"http:", false},
        {"https:///", false},
        {"http:example.com", true},
        {"http:\\\\example.com\\x", true},
        {"http:///example.com", true},
        {"ws://h", true},
        {"ftp://user:pass@h:21/f", true},
        {"http://user@", false},
        {"http://@example.com", true},
        {"http://a@b@c", true},
        {"http://@/", false},
        // ports
        {"http://h:65535", true},
        {"http://h:65536", false},
        {"http://h:", true},
        {"http://h:0080/", true},
        {"http://h:8a", false},
        {"http://:80", false},
        {"http://h:99999999999999999999", false},
        // forbidden code points in domains
        {"http://a b.com", false},
        {"http://a<b.com", false},
        {"http://a%b.com", false},
        {"http://a%20b.com", false},
        {"http://a^b", false},
        {"http://a|b", false},
        {"http://a_b.com", true},
        {"http://a*b.com", true},
        {"http://ex%41mple.com", true},
        {"http://%ff.com", false},
        // IDNA
        {"http://m\xc3\xbcnchen.de", true},
        {"http://xn--mnchen-3ya.de", true},
        {"http://xn--a.com", false},
        {"http://-leading.com", true},
        {"http://a..b", true},
        {"http://\xef\xbf\xbd.com", false},
        {"http://\xe2\x80\x8d.com", false},
        // IPv4 number forms
        {"http://1.2.3.4", true},
        {"http://999.1.1.1", false},
        {"http://256.0.0.1", false},
        {"http://4294967295", true},
        {"http://4294967296", false},
        {"http://0x7f.1", true},
        {"http://0xffffffff", true},
        {"http://0x100000000", false},
        {"http://0177.0.0.1", true},
        {"http://09.1.1.1", false},
        {"http://1.2.3.4.5", false},
        {"http://1.2.3.4.", true},
        {"http://1..2", false},
        {"http://a.1", false},
        {"http://1.a", true},
        {"http://0x", true},
        {"http://foo.0x", false},
        {"http://foo.09", false},
        // IPv6
        {"http://[::1]", true},
        {"http://[::1]:8080/", true},
        {"http://[1:2:3:4:5:6:7:8]", true},
        {"http://[1:2:3:4:5:6:7:8:9]", false},
        {"http://[::ffff:1.2.3.4]", true},
        {"http://[::1.2.3.256]", false},
        {"http://[::1.2.3]", false},
        {"http://[::01.2.3.4]", false},
        {"http://[1::2::3]", false},
        {"http://[:1]", false},
        {"http://[1:]", false},
        {"http://[12345::]", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
        {"http://[g::]", false},
        {"foo://[::1]/", true},
        {"foo://[x]/", false},
        // non-special: opaque hosts and paths
        {"foo://", true},
        {"foo://a b/", false},
        {"foo://a%zz/", true},
        {"foo://m\xc3\xbcnchen/", true},
        {"foo://h:99999/", false},
        {"foo://@/", false},
        {"foo:/a b", true},
        {"foo:a b <>", true},
        {"foo://h\\x/", false},
        // file
        {"file:///etc/passwd", true},
        {"file://localhost/x", true},
        {"file://C:/x", true},
        {"file:C:/x", true},
        {"file:/x", true},
        {"file://a b/", false},
        {"file://h:80/", false},
    };
    // The angle brackets make an empty input or outer blanks visible in a failure message.
    // EXPECT_EQ lets the loop go on, so one run shows every row that fails.
    for (const auto& c : cases) EXPECT_EQ(url::is_valid_absolute_url(c.input), c.valid) << "<" << c.input << ">";
}

}  // namespace
}  // namespace zelk
