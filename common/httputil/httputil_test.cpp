#include "common/httputil/httputil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/httpbase/user_agent.h"

namespace morvex::httputil {
namespace {

using requester::HeaderField;

TEST(CanonicalHeaderKeyTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"x-vyq-timestamp", "X-Vyq-Timestamp"},
                                         {"USER-AGENT", "User-Agent"},
                                         {"content-type", "Content-Type"},
                                         {"X-Client-IP", "X-Client-Ip"},
                                         {"a--b", "A--B"},
                                         {"-x", "-X"},
                                         {"bad name", "bad name"},
                                         {"bad:name", "bad:name"},
                                         {"", ""}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

std::string ValueOf(const Request& req, const std::string& name) {
  for (const auto& h : req.Headers()) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

TEST(RequestBuilderTest, HeadersInOrderOfApplication) {
  log::Logger logger;
  logger.SetOutput(nullptr);
  struct Case {
    const char* name;
    bool post;
    std::string contentType;
    requester::HttpHeaders extra;
    std::string wantContentType;
    std::string wantUserAgent;
  };
  const std::string ua = httpbase::UserAgentValue();
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  std::vector<Case> cases = {
      {"plain get", false, "", {}, form, ua},
      {"extra user agent replaces ours", false, "", {{"user-agent", "other/2"}}, form, "other/2"},
      {"extra content type kept on get", false, "", {{"Content-Type", "x/y"}}, "x/y", ua},
      {"post text", true, "text", {}, text, ua},
      {"post json", true, "json", {}, json, ua},
      {"post empty content type", true, "", {}, json, ua},
      {"post Text is not text", true, "Text", {}, json, ua},
      {"post content type wins over extra", true, "text", {{"content-type", "x/y"}}, text, ua},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = c.post ? NewPostReq(logger, nullptr, c.contentType, 5, c.extra)
                         : NewGetReq(logger, nullptr, 5, c.extra);
    EXPECT_EQ(req.Method(), c.post ? "POST" : "GET");
    EXPECT_EQ(req.TimeoutSecond(), 5);
    EXPECT_EQ(ValueOf(req, "Content-Type"), c.wantContentType);
    EXPECT_EQ(ValueOf(req, "User-Agent"), c.wantUserAgent);
    EXPECT_EQ(req.Headers().size(), 2u);
  }
}

TEST(RequestBuilderTest, ExtraHeadersAreCanonicalAndSensitive) {
  log::Logger logger;
  logger.SetOutput(nullptr);
  Request req = NewGetReq(logger, nullptr, 0, {{"x-vyq-session-id", "s"}, {"x-vyq-signature", ""}});
  ASSERT_EQ(req.Headers().size(), 4u);
  EXPECT_FALSE(req.Headers()[0].sensitive);  // Content-Type
  EXPECT_FALSE(req.Headers()[1].sensitive);  // User-Agent
  EXPECT_EQ(req.Headers()[2].name, "X-Vyq-Session-Id");
  EXPECT_TRUE(req.Headers()[2].sensitive);
  EXPECT_EQ(req.Headers()[3].name, "X-Vyq-Signature");
  EXPECT_EQ(req.Headers()[3].value, "");
}

}  // namespace
}  // namespace morvex::httputil
