// The client's additions for one connect's choices: the direct routes over configurations
// of every shape the service sends, the server's address given to the engine in full-system
// mode, and the reader of the engine's data files that decides which rules may be named.
#include <gtest/gtest.h>

#include "commands.hpp"
#include "connect_config.hpp"
#include "engine_data_files.hpp"
#include "helpers/geodata.hpp"
#include "helpers/test_support.hpp"

namespace tavrisol {
namespace {

using Json = EngineConfig;

// Throws on malformed text, so a typing error in a case ends the test instead of passing for a
// difference in behaviour.
Json parsed(const char* text) { return Json::parse(text); }

// Says which entries the engine's data files hold. A rule may name an entry only when its flag is
// set, so these values decide which rules a case expects.
constexpr EngineDataInfo kFullData{.ru_geoip = true, .ru_geosite = true, .private_geoip = true};
// The two geoip entries without geosite.dat's.
constexpr EngineDataInfo kGeoipOnly{.ru_geoip = true, .ru_geosite = false, .private_geoip = true};

// The order is part of the expectation, because JSON arrays compare element by element: private
// comes ahead of ru.
const Json kRuAddresses = Json::array({"geoip:private", "geoip:ru"});
// Builds the address rule as add_direct_routes is expected to write it. The default list fits data
// with both geoip entries; a case without them passes its own.
Json address_rule(const std::string& to, Json addresses = kRuAddresses) {
  return {{"type", "field"}, {"ip", std::move(addresses)}, {"outboundTag", to}};
}
// Expected only where ru_geosite is set; with kGeoipOnly the address rule stands alone.
Json domain_rule(const std::string& to) {
  return {{"type", "field"}, {"domain", Json::array({"geosite:category-ru"})}, {"outboundTag", to}};
}
// The outbound in the exact form the client adds, empty settings object included. The address
// tests also use it as a neighbour that must stay untouched.
Json freedom(const std::string& tag) {
  return {{"tag", tag}, {"protocol", "freedom"}, {"settings", Json::object()}};
}

// Each case states its outcome as an edit of its own input: expected receives a copy of the
// configuration, changes what should differ and returns it. Whatever the function does not touch
// is thereby checked to be unchanged.
struct DirectCase {
  const char* name;
  const char* config;
  EngineDataInfo data;
  // The configuration expected afterwards; null: unchanged.
  std::function<Json(Json)> expected;
};

// Covers where the rules go, which outbound they name and when nothing may be added. Routing rules
// are tried in order and the first match decides, so the place in the list matters as much as the
// content.
TEST(DirectRoutes, RulesGoAheadOfTheServiceRulesToADirectOutbound) {
  const std::vector<DirectCase> cases = {
      {"no routing section: rules and a direct outbound of ours",
       R"({"outbounds":[{"tag":"proxy","protocol":"vless"}]})", kFullData,
       [](Json c) {
         // Our outbound is appended, which leaves the order of the service's outbounds as it was.
         c["outbounds"].push_back(freedom("tavrisol-direct"));
         c["routing"] = {{"rules", Json::array({address_rule("tavrisol-direct"),
                                                domain_rule("tavrisol-direct")})}};
         return c;
       }},
      {"the service's rules stay after ours, its domain strategy as it was",
       R"({"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"block","protocol":"blackhole"}],
           "routing":{"domainStrategy":"AsIs","rules":[{"type":"field","domain":["ads.test"],
           "outboundTag":"block"}]}})",
       kFullData,
       [](Json c) {
         c["outbounds"].push_back(freedom("tavrisol-direct"));
         Json& rules = c["routing"]["rules"];
         // Both rules go in at the front with the address rule first. The service's block rule for
         // ads.test moves from index 0 to index 2, and domainStrategy is not touched.
         rules.insert(rules.begin(),
                      {address_rule("tavrisol-direct"), domain_rule("tavrisol-direct")});
         return c;
       }},
      {"the service's own direct outbound is used; no outbound added",
       R"({"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"freedom"}],
           "routing":{"rules":[]}})",
       kFullData,
       [](Json c) {
         // The existing tag "direct" is named in both rules, and the outbounds list keeps its two
         // entries.
         c["routing"]["rules"] = Json::array({address_rule("direct"), domain_rule("direct")});
         return c;
       }},
      {"a freedom outbound that redirects or is unnamed is no direct outbound",
       R"({"outbounds":[{"tag":"proxy","protocol":"vless"},{"protocol":"freedom"},
           {"tag":"dns-fix","protocol":"freedom","settings":{"redirect":"127.0.0.1:53"}}]})",
       kGeoipOnly,
       [](Json c) {
         // A rule names its outbound by tag, so an untagged one cannot be its target, and one with
         // a redirect sends traffic to a fixed address instead of the site asked for. Neither
         // serves, so ours is added.
         c["outbounds"].push_back(freedom("tavrisol-direct"));
         c["routing"] = {{"rules", Json::array({address_rule("tavrisol-direct")})}};
         return c;
       }},
      {"our name taken: a number is added",
       R"({"outbounds":[{"tag":"tavrisol-direct","protocol":"vless"}],"api":{"tag":"tavrisol-direct-2"}})",
       kGeoipOnly,
       [](Json c) {
         // The name must be free among other tags too, not just outbounds: "tavrisol-direct" is an
         // outbound and "tavrisol-direct-2" the api tag, so the first free one is
         // "tavrisol-direct-3".
         c["outbounds"].push_back(freedom("tavrisol-direct-3"));
         c["routing"] = {{"rules", Json::array({address_rule("tavrisol-direct-3")})}};
         return c;
       }},
      {"balancers with selectors that leave our name out",
       R"({"outbounds":[{"tag":"proxy-a","protocol":"vless"},{"tag":"proxy-b","protocol":"vless"}],
           "routing":{"balancers":[{"tag":"auto","selector":["proxy-"]}],
           "rules":[{"type":"field","network":"tcp,udp","balancerTag":"auto"}]}})",
       kFullData,
       [](Json c) {
         // Selectors match the beginning of a tag. "proxy-" does not begin "tavrisol-direct", so
         // adding the outbound leaves the balancer's choice alone. In the next two cases "" and
         // "tav" do begin it; the balancer or observatory would pick our outbound up, and the
         // configuration has to stay as it was.
         c["outbounds"].push_back(freedom("tavrisol-direct"));
         Json& rules = c["routing"]["rules"];
         rules.insert(rules.begin(),
                      {address_rule("tavrisol-direct"), domain_rule("tavrisol-direct")});
         return c;
       }},
      {"a balancer that would take our outbound in: nothing added",
       R"({"outbounds":[{"tag":"proxy-a","protocol":"vless"}],
           "routing":{"balancers":[{"tag":"all","selector":[""]}]}})",
       kFullData, nullptr},
      {"an observatory that would probe our outbound: nothing added",
       R"({"outbounds":[{"tag":"tav-1","protocol":"vless"}],"observatory":{"subjectSelector":["tav"]}})",
       kFullData, nullptr},
      {"the rules to the service's own API stay first",
       R"({"api":{"tag":"api","services":["StatsService"]},
           "outbounds":[{"tag":"proxy","protocol":"vless"}],
           "routing":{"rules":[{"type":"field","inboundTag":["api-in"],"outboundTag":"api"},
           {"type":"field","domain":["x.test"],"outboundTag":"proxy"}]}})",
       kGeoipOnly,
       [](Json c) {
         c["outbounds"].push_back(freedom("tavrisol-direct"));
         Json& rules = c["routing"]["rules"];
         // The rule leading to the api tag keeps index 0 and ours goes in at index 1, still ahead
         // of the rule for x.test. Put first, our private ranges could catch the calls meant for
         // the API.
         rules.insert(rules.begin() + 1, address_rule("tavrisol-direct"));
         return c;
       }},
      {"no ru entry and no private entry: the private ranges written out, ru left out",
       R"({"outbounds":[{"tag":"proxy","protocol":"vless"}]})",
       EngineDataInfo{.ru_geoip = false, .ru_geosite = true, .private_geoip = false},
       [](Json c) {
         c["outbounds"].push_back(freedom("tavrisol-direct"));
         // Without a private entry in geoip.dat the rule cannot name geoip:private, so the ranges
         // are listed one by one from kPrivateRanges. There is no such substitute for ru, whose
         // addresses are left out; the domain rule remains because geosite.dat has its entry.
         Json ranges = Json::array();
         for (auto range : kPrivateRanges) ranges.push_back(range);
         c["routing"] = {{"rules", Json::array({address_rule("tavrisol-direct", ranges),
                                                domain_rule("tavrisol-direct")})}};
         return c;
       }},
      {"rules that are not a list: nothing added", R"({"outbounds":[],"routing":{"rules":{}}})",
       kFullData, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = parsed(c.config);
    // add_direct_routes edits its argument, so the input is kept aside as the base for the
    // expected result.
    Json config = before;
    const auto lines = add_direct_routes(config, c.data);
    // There must be a line in every case, including those where nothing is added, so that the
    // choice is not dropped silently.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(config, c.expected ? c.expected(before) : before) << config.dump(1);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("Config: Russian sites direct: ", 0), 0u);
  }
}

// One configuration serves all three steps. That works because the first two must leave it
// unchanged, which is checked after each.
TEST(DirectRoutes, AreAddedOnlyWhenChosen) {
  const Json before = parsed(R"({"outbounds":[{"tag":"proxy","protocol":"vless"}]})");
  Json config = before;
  ConnectConfigChoices choices;
  choices.data = kFullData;
  // Data files that would allow the rules are not enough; russia_direct has to be set as well.
  EXPECT_TRUE(apply_connect_choices(config, choices).empty());
  EXPECT_EQ(config, before);
  choices.russia_direct = true;
  // With through_adapter set the routes are not added even though they were chosen. One line is
  // returned, and the configuration stays the same.
  choices.through_adapter = true;
  EXPECT_EQ(apply_connect_choices(config, choices).size(), 1u);
  EXPECT_EQ(config, before);
  choices.through_adapter = false;
  EXPECT_FALSE(apply_connect_choices(config, choices).empty());
  EXPECT_EQ(config["routing"]["rules"][0], address_rule("tavrisol-direct"));
}

// Describes a single outbound before and after; the test puts it into a configuration of its own.
struct PinCase {
  const char* name;
  const char* outbound;
  const char* expected;  // the outbound afterwards; null: unchanged
};

// Replacing the name with an address would also change what the server is told, since the server
// name and Host header default to the address. The old name is therefore written where the
// transport sends it, unless the service set a value there.
TEST(PinServerAddress, TheAddressReplacesTheNameWhichStaysWhereTheServerSeesIt) {
  // The address sits in vnext for vless and vmess and in servers for trojan and shadowsocks; both
  // lists are covered. The security setting decides between tlsSettings and realitySettings, the
  // network adds the Host header or the gRPC authority, and gRPC over TLS needs two places filled.
  // An empty serverName is filled in, while a header spelled "host" counts as a Host already
  // present.
  const std::vector<PinCase> cases = {
      {"vless over TLS without a server name",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.test","port":443}]},
           "streamSettings":{"network":"tcp","security":"tls"}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.7","port":443}]},
           "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"vpn.test"}}})"},
      {"a server name of the service's own stays",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"vpn.test"}]},
           "streamSettings":{"security":"tls","tlsSettings":{"serverName":"cdn.test","alpn":["h2"]}}})",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"192.0.2.7"}]},
           "streamSettings":{"security":"tls","tlsSettings":{"serverName":"cdn.test","alpn":["h2"]}}})"},
      {"REALITY without a server name, an empty one counts as none",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.test"}]},
           "streamSettings":{"security":"reality","realitySettings":{"serverName":"","publicKey":"k"}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.7"}]},
           "streamSettings":{"security":"reality","realitySettings":{"serverName":"vpn.test","publicKey":"k"}}})"},
      {"WebSocket without TLS: the Host header",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"vpn.test"}]},
           "streamSettings":{"network":"ws","wsSettings":{"path":"/w"}}})",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.7"}]},
           "streamSettings":{"network":"ws","wsSettings":{"path":"/w","headers":{"Host":"vpn.test"}}}})"},
      {"WebSocket with a host of its own",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"vpn.test"}]},
           "streamSettings":{"network":"ws","wsSettings":{"headers":{"host":"front.test"}}}})",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.7"}]},
           "streamSettings":{"network":"ws","wsSettings":{"headers":{"host":"front.test"}}}})"},
      {"gRPC over TLS: server name and authority",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.test"}]},
           "streamSettings":{"network":"grpc","security":"tls","grpcSettings":{"serviceName":"s"}}})",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.7"}]},
           "streamSettings":{"network":"grpc","security":"tls","grpcSettings":{"serviceName":"s",
           "authority":"vpn.test"},"tlsSettings":{"serverName":"vpn.test"}}})"},
      {"shadowsocks without stream settings",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"vpn.test","method":"aes-128-gcm"}]}})",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"192.0.2.7","method":"aes-128-gcm"}]}})"},
      {"another server's outbound is left alone",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"other.test"}]},
           "streamSettings":{"security":"tls"}})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json outbound = parsed(c.outbound);
    // The second outbound has no server address and shows that the pin reaches only outbounds that
    // name the given host.
    Json config = {{"outbounds", Json::array({outbound, freedom("direct")})}};
    const auto lines = pin_server_address(config, "vpn.test", "192.0.2.7");
    EXPECT_EQ(config["outbounds"][0], c.expected ? parsed(c.expected) : outbound)
        << config["outbounds"][0].dump();
    EXPECT_EQ(config["outbounds"][1], freedom("direct"));
    // Lines are returned exactly when the outbound was changed; the case with other.test expects
    // none.
    EXPECT_EQ(lines.empty(), c.expected == nullptr);
  }
}

// Full-system mode gives the engine the address; proxy mode (no pin) keeps the name.
TEST(PinServerAddress, OnlyWithAPin) {
  const Json before = parsed(
      R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"vpn.test"}]},
          "streamSettings":{"security":"tls"}}]})");
  Json proxy_mode = before;
  // Default choices hold no pin and no direct routes, so this call must have no effect at all.
  EXPECT_TRUE(apply_connect_choices(proxy_mode, {}).empty());
  EXPECT_EQ(proxy_mode, before);

  Json full_system = before;
  ConnectConfigChoices choices;
  // The name to look for comes first, then the address that takes its place.
  choices.pin = ConnectConfigChoices::Pin{"vpn.test", "192.0.2.7"};
  // The address is reported before the server name that follows from it. This outbound has TLS but
  // no tlsSettings, so that object is created for the name.
  EXPECT_EQ(apply_connect_choices(full_system, choices),
            (std::vector<std::string>{"Config: server vpn.test given to the engine as 192.0.2.7",
                                      "Config: tlsSettings.serverName set to vpn.test"}));
  EXPECT_EQ(full_system["outbounds"][0]["settings"]["vnext"][0]["address"], "192.0.2.7");
}

// Checks the reader on bytes in memory: the names it finds, the layouts it has to cope with and
// the damage it must report as an error.
TEST(EngineDataFiles, NamesOfTheEntriesAreRead) {
  // "ru" goes in and "RU" is expected back, so lookups can use capitals whatever the file holds.
  const std::string geoip = test::geoip_file(
      {{"PRIVATE", {{"10.0.0.0", 8}}}, {"ru", {{"198.18.1.0", 24}}}, {"NL", {{"198.18.2.0", 24}}}});
  const auto names = data_file_names(std::string_view(geoip));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::set<std::string>{"NL", "PRIVATE", "RU"}));

  // The name after the ranges, and fields the reader does not know: still found.
  const std::string reordered =
      test::proto_bytes(1, test::proto_bytes(2, test::proto_bytes(1, "abcd")) +
                               test::proto_number(3, 1) + test::proto_bytes(1, "CATEGORY-RU"));
  // "abcd" is also field 1, but of a message nested in field 2, so it must not be taken for the
  // entry's name. Field 3 is unknown to the reader and is stepped over.
  EXPECT_EQ(*data_file_names(std::string_view(reordered)), (std::set<std::string>{"CATEGORY-RU"}));
  // No bytes at all is a valid file without entries, not an error.
  EXPECT_EQ(*data_file_names(std::string_view()), std::set<std::string>{});

  struct Bad {
    const char* name;
    std::string bytes;
  };
  // The files are protobuf, where a key is the field number shifted left by 3 plus the wire type.
  // 1 << 3 | 2 announces a length, here 1000 with only two bytes behind it; 1 << 3 | 3 opens a
  // group. A varint has at most ten bytes, so twelve bytes with the continuation bit set are
  // refused.
  const std::vector<Bad> bad = {
      {"cut inside an entry", geoip.substr(0, geoip.size() - 3)},
      {"a length past the end", test::proto_varint(1 << 3 | 2) + test::proto_varint(1000) + "ab"},
      {"a varint that never ends", std::string(1, '\x0a') + std::string(12, '\xff')},
      {"a group", test::proto_varint(1 << 3 | 3)},
      {"a name too long", test::proto_bytes(1, test::proto_bytes(1, std::string(300, 'A')))},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(data_file_names(std::string_view(b.bytes)));
  }
  std::string many;
  // The <= makes one entry more than the limit. The entries are empty, so they are counted even
  // without a name.
  for (std::size_t i = 0; i <= kDataFileMaxEntries; ++i) many += test::proto_bytes(1, "");
  EXPECT_EQ(data_file_names(std::string_view(many)).error(), "too many entries");
}

// engine_info reads the files in the engine's folder: with the entries, without them, and
// with none there.
TEST(EngineDataFiles, EngineInfoSaysWhatTheFilesHold) {
  test::TempDir root;
  auto core = test::make_core(test::system_platform(root.path() / "app", root.path() / "data"));
  // The folder is taken from the manager, so the files are written where engine_info will look for
  // them.
  const std::filesystem::path folder = test::manager_of(*core)->engine_data_dir;
  // Asks again on each call. The files change between calls and every answer has to follow them,
  // so a result kept from an earlier read would fail here.
  const auto info = [&] {
    const CommandAnswer answer = core->call("engine_info");
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value.dump();
  };
  // Missing files are an ordinary state: the command succeeds and reports both entries as absent.
  EXPECT_EQ(info(), R"({"ru_geoip":false,"ru_geosite":false})");

  test::write_file(folder / "geoip.dat", test::geoip_file({{"RU", {{"198.18.1.0", 24}}}}));
  test::write_file(folder / "geosite.dat", test::geosite_file({{"CATEGORY-RU", {"ru"}}}));
  EXPECT_EQ(info(), R"({"ru_geoip":true,"ru_geosite":true})");
  // The private entry is not part of the command's answer, so it is checked through
  // read_engine_data_info directly.
  EXPECT_FALSE(read_engine_data_info(folder).private_geoip);

  test::write_file(folder / "geoip.dat", test::geoip_file({{"PRIVATE", {{"10.0.0.0", 8}}},
                                                           {"CN", {{"198.18.3.0", 24}}}}));
  // The whole name has to match: CATEGORY-RU-GOV begins with CATEGORY-RU but does not count as it.
  test::write_file(folder / "geosite.dat", test::geosite_file({{"CATEGORY-RU-GOV", {"gov.ru"}}}));
  EXPECT_EQ(info(), R"({"ru_geoip":false,"ru_geosite":false})");
  EXPECT_TRUE(read_engine_data_info(folder).private_geoip);

  // A file larger than the reader's buffer: fields stepped over past it, names across its
  // edges; the file gives what the same bytes in memory give.
  std::string large = test::proto_bytes(
      1, test::proto_bytes(9, std::string(200000, 'x')) + test::proto_bytes(1, "PRIVATE"));
  for (int i = 0; i < 20000; ++i)
    large += test::proto_bytes(1, test::proto_bytes(1, "C" + std::to_string(i)));
  // RU comes last, behind the 200000-byte field and the 20000 small entries, so it is found only
  // if the reader keeps its place through the whole file. Joining the pieces is valid because a
  // protobuf list is simply its entries one after another.
  large += test::geoip_file({{"RU", {{"198.18.1.0", 24}}}});
  test::write_file(folder / "geoip.dat", large);
  EXPECT_EQ(info(), R"({"ru_geoip":true,"ru_geosite":false})");
  EXPECT_EQ(*data_file_names(folder / "geoip.dat"), *data_file_names(std::string_view(large)));
  // PRIVATE, the names C0 to C19999 and RU: 1 + 20000 + 1.
  EXPECT_EQ(data_file_names(folder / "geoip.dat")->size(), 20002u);

  // The length byte promises 5 bytes and only 2 follow. The command still succeeds and reports the
  // entry as absent, so a damaged file costs the direct rules but not the answer.
  test::write_file(folder / "geoip.dat", "\x0a\x05RU");  // damaged
  EXPECT_EQ(info(), R"({"ru_geoip":false,"ru_geosite":false})");
}

}  // namespace
}  // namespace tavrisol
