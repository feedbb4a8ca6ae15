// The bridge's messages, the address check for the browser and the app-origin check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_protocol.hpp"

namespace tavrisol::shell {
namespace {

using Kind = BridgeRequest::Kind;
using nlohmann::json;

// The request travels as one JSON text; the key it carries, cmd or openUrl, decides the kind, and
// the id comes back as the JSON value it was, number 7 or string "a", so that an answer can be
// matched to its call.
TEST(BridgeRequests, ParsesCommandsAndOpenUrl) {
  auto call =
      parse_bridge_request(R"({"id":7,"cmd":"vpn_ping","args":{"host":"1.2.3.4","port":443}})");
  EXPECT_EQ(call.kind, Kind::invoke);
  EXPECT_EQ(call.id, 7);
  EXPECT_EQ(call.command, "vpn_ping");
  EXPECT_EQ(call.args, json({{"host", "1.2.3.4"}, {"port", 443}}));

  // Missing or null arguments are an empty object; the name is passed on unchanged
  // (the command surface decides what exists).
  for (const char* text :
       {R"({"id":1,"cmd":"vpn_get_status"})", R"({"id":1,"cmd":"vpn_get_status","args":null})"}) {
    auto request = parse_bridge_request(text);
    EXPECT_EQ(request.kind, Kind::invoke) << text;
    EXPECT_EQ(request.args, json::object()) << text;
  }
  // Neither the capitals nor the trailing space are normalised: a parser that trimmed or lowered
  // the name would turn an unknown command into a known one.
  EXPECT_EQ(parse_bridge_request(R"({"id":1,"cmd":"VPN_CONNECT "})").command, "VPN_CONNECT ");

  auto open = parse_bridge_request(R"({"id":"a","openUrl":"https://pay.example/x?y=1"})");
  EXPECT_EQ(open.kind, Kind::open_url);
  EXPECT_EQ(open.id, "a");
  EXPECT_EQ(open.url, "https://pay.example/x?y=1");
}

// A request nested a hundred thousand levels deep is refused before it is parsed: the
// parser's value and the error text would walk it recursively.
TEST(BridgeRequests, DeepOrHugeRequestsAreRefusedUnparsed) {
  // Well-formed JSON of about 200 KB, far below the size limit, so only its depth can get it
  // refused.
  const std::string deep_args = R"({"id":1,"cmd":"vpn_ping","args":{"host":)" +
                                std::string(100000, '[') + std::string(100000, ']') + "}}";
  // The opposite case: two levels deep, but 5 << 20 is 5,242,880 bytes of filler against the limit
  // of 4,194,304, so only its length counts.
  const std::string huge =
      R"({"id":1,"cmd":"vpn_connect","args":{"configJson":")" + std::string(5u << 20, 'x') + "\"}}";
  // Both limits share one problem text, and no id is expected here, since finding it would need
  // the parse that is being avoided.
  for (const std::string* text : {&deep_args, &huge}) {
    auto request = parse_bridge_request(*text);
    EXPECT_EQ(request.kind, Kind::malformed);
    EXPECT_EQ(request.problem,
              "Malformed bridge message: nested deeper than 128 levels or longer than 4 MiB");
  }
}

TEST(BridgeRequests, MalformedMessagesKeepTheirIdWhenTheyHaveOne) {
  struct Case {
    const char* text;
    // A nullptr in the table becomes JSON null, which stands for a message without a usable id.
    json id;
    const char* problem_part;
  };
  // An id that is an object counts as no id and gives null. Once the id is good it is kept
  // whatever else is wrong, so the page can fail the right call. Arguments sent as the string "{}"
  // are refused, not parsed a second time.
  const Case cases[] = {
      {"not json", nullptr, "expected a JSON object"},
      {"[1,2]", nullptr, "expected a JSON object"},
      {R"("text")", nullptr, "expected a JSON object"},
      {R"({"id":{},"cmd":"x"})", nullptr, "\"id\""},
      {R"({"id":3})", 3, "\"cmd\" must be a string"},
      {R"({"id":3,"cmd":5})", 3, "\"cmd\" must be a string"},
      {R"({"id":4,"cmd":"vpn_connect","args":"{}"})", 4,
       "vpn_connect: the arguments must be an object"},
      {R"({"id":4,"cmd":"vpn_connect","args":[1]})", 4, "arguments must be an object"},
      {R"({"id":5,"openUrl":42})", 5, "\"openUrl\" must be a string"},
  };
  for (const Case& c : cases) {
    auto request = parse_bridge_request(c.text);
    EXPECT_EQ(request.kind, Kind::malformed) << c.text;
    EXPECT_EQ(request.id, c.id) << c.text;
    // Only a part of the text is compared, so the wording around it may change without breaking
    // the table.
    EXPECT_NE(request.problem.find(c.problem_part), std::string::npos)
        << c.text << ": " << request.problem;
  }
}

TEST(BridgeAnswers, AreJsonWithTheValueOrTheErrorText) {
  // The value is passed as JSON text, not as a plain string: "\"connected\"" must arrive as the
  // string connected, without a second pair of quotes. Parsing the answer first keeps key order
  // and spacing out of the comparison.
  EXPECT_EQ(json::parse(bridge_success(7, "\"connected\"")),
            json({{"id", 7}, {"ok", true}, {"value", "connected"}}));
  EXPECT_EQ(json::parse(bridge_success(8, "null")),
            json({{"id", 8}, {"ok", true}, {"value", nullptr}}));
  // An empty value text must become null; put in as it is, it would leave "value": with nothing
  // behind it and the answer would not parse.
  EXPECT_EQ(json::parse(bridge_success(8, "")),
            json({{"id", 8}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(
      json::parse(bridge_success("k", R"({"upload_speed":1,"connected_since":null})"))["value"],
      json({{"upload_speed", 1}, {"connected_since", nullptr}}));
  // Error texts with quotes, new lines and invalid UTF-8 still make valid JSON.
  const std::string error = "Failed to write config: \"x\"\nbad \xff byte";
  auto failure = json::parse(bridge_failure(9, error));
  EXPECT_EQ(failure["id"], 9);
  EXPECT_EQ(failure["ok"], false);
  // The lone byte ff is replaced by U+FFFD, which is ef bf bd in UTF-8; the quotes and the new
  // line survive the round trip unchanged.
  EXPECT_EQ(failure["error"], "Failed to write config: \"x\"\nbad \xef\xbf\xbd byte");
  // A malformed message may have no id, so a failure must be able to carry null.
  EXPECT_EQ(json::parse(bridge_failure(nullptr, "x"))["id"], nullptr);
}

TEST(BrowserUrls, OnlyHttpAndHttpsWithAHost) {
  // The scheme is matched without regard to case. A host must remain once user info, port and
  // brackets are taken away: "user@", ":443" and "[]" each leave none. Leading space is not
  // trimmed but refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://pay.tavrisol.app/checkout?plan=1&x=%20", true},
      {"http://127.0.0.1:8787/pay", true},
      {"HTTPS://PAY.EXAMPLE/", true},
      {"https://user:pw@host.example/", true},
      {"https://[::1]:8443/x", true},
      {"https://host", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"mailto:a@b.c", false},
      {"app://localhost/", false},
      {"ftp://host/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://user@/", false},
      {"https://[]/", false},
      {"http:/host", false},
      {"https://host/a b", false},    // white space
      {"https://host/\n--x", false},  // control character
      {" https://host/", false},
      {"-https://host/", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    EXPECT_EQ(is_browser_url(url), ok) << url;
  }
}

TEST(AppOrigin, OnlyAppLocalhostPages) {
  // A plain prefix test would accept localhost.evil and localhost:8080; after the host only the
  // end, a slash or a question mark appears among the accepted addresses.
  const std::pair<const char*, bool> cases[] = {
      {"app://localhost/", true},
      {"app://localhost", true},
      {"app://localhost/servers?x#y", true},
      {"app://localhost?x", true},
      {"app://localhost.evil/", false},
      {"app://localhost:8080/", false},
      {"app://evil/", false},
      {"http://localhost/", false},
      {"https://app.localhost/", false},
      {"about:blank", false},
      {"", false},
      {"data:text/html,app://localhost/", false},
  };
  for (const auto& [uri, ok] : cases) {
    EXPECT_EQ(is_app_page_uri(uri), ok) << uri;
  }
}

TEST(AppOrigin, OnlyBlobsOfTheAppsOwnPageDownload) {
  const std::pair<const char*, bool> cases[] = {
      {"blob:app://localhost/0f3c9c1e-8d3e-4b7a-9a43-2c1d8e7f6a5b", true},
      {"blob:app://localhost/", false},
      {"blob:app://localhost.evil/0f3c", false},
      {"blob:http://127.0.0.1:8787/0f3c", false},
      {"app://localhost/tavrisol.conf", false},
      {"blob:null/0f3c", false},
      {"", false},
  };
  for (const auto& [uri, ok] : cases) {
    EXPECT_EQ(is_app_download_uri(uri), ok) << uri;
  }
}

}  // namespace
}  // namespace tavrisol::shell
