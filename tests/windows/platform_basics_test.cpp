// The platform error text, the program's folders, its private files and the working-set
// trim on Windows, and an interface's counters from the IP Helper.
#include <winsock2.h>
#include <windows.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/adapter_counters.hpp"
#include "platform/app_paths.hpp"
#include "platform/default_route.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/platform_services.hpp"
#include "platform/working_set.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::platform {
namespace {

TEST(OsError, IsTheSystemMessageFollowedByTheCode) {
  // Wine's texts differ from Windows': only the shape is checked.
  for (const int code : {2, 5, 87, 10060, 10061, 0x2AF9}) {
    const OsError error = os_error(code);
    EXPECT_EQ(error.code, code);
    ASSERT_FALSE(error.message.empty()) << code;
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(error.message.back()))) << code;
    EXPECT_EQ(error.message.find('\n'), std::string::npos) << code;
    EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(code) + ")");
  }
}

TEST(OsError, UnknownCodesStillGiveText) {
  const OsError error = os_error(0x2000FFFF);
  EXPECT_FALSE(error.message.empty());
  EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(0x2000FFFF) + ")");
}

TEST(OsError, LastErrorIsTheThreadsLastError) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(last_os_error().code, 5);
}

TEST(Paths, UserDataIsTheRoamingAppDataFolderOfTheIdentifier) {
  wchar_t* roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const std::filesystem::path expected = std::filesystem::path(roaming) / L"app.tavrisol.vpn";
  CoTaskMemFree(roaming);
  const auto dir = user_data_dir("app.tavrisol.vpn");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, expected);
  EXPECT_EQ(dir->parent_path().filename(), L"Roaming");
}

// An interface that Wine has (the one named Tavrisol is not there): read by its alias, its
// counters as the interface table gives them, counted on from there.
TEST(AdapterCounters, ReadByTheInterfacesAlias) {
  EXPECT_EQ(*make_adapter_counters()->read(), "0|0");
  EXPECT_EQ(*read_interface_counters("tavrisol-no-such-interface"), "0|0");
  MIB_IF_TABLE2* table = nullptr;
  ASSERT_EQ(GetIfTable2(&table), static_cast<DWORD>(NO_ERROR));
  ASSERT_GT(table->NumEntries, 0u);
  const MIB_IF_ROW2 row = table->Table[0];
  FreeMibTable(table);
  const std::string alias = narrow(row.Alias);
  auto text = read_interface_counters(alias);
  ASSERT_TRUE(text) << text.error().text();
  const auto bar = text->find('|');
  ASSERT_NE(bar, std::string::npos) << *text;
  EXPECT_GE(std::stoull(text->substr(0, bar)), row.InOctets) << alias;
  EXPECT_GE(std::stoull(text->substr(bar + 1)), row.OutOctets) << alias;
}

// The gateway read from Wine's routing table (the host's): one of its IPv4 default routes'
// next hops, or none.
TEST(DefaultGateway, IsTheNextHopOfADefaultRoute) {
  auto gateway = make_gateway_reader()->read();
  ASSERT_TRUE(gateway) << gateway.error().text();
  MIB_IPFORWARD_TABLE2* table = nullptr;
  ASSERT_EQ(GetIpForwardTable2(AF_INET, &table), static_cast<DWORD>(NO_ERROR));
  std::vector<std::string> next_hops;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    IN_ADDR address = row.NextHop.Ipv4.sin_addr;
    inet_ntop(AF_INET, &address, text, sizeof text);
    if (std::string(text) != "0.0.0.0") next_hops.push_back(text);
  }
  FreeMibTable(table);
  if (next_hops.empty()) {
    EXPECT_EQ(*gateway, "");
  } else {
    EXPECT_NE(std::find(next_hops.begin(), next_hops.end(), *gateway), next_hops.end()) << *gateway;
  }
}

// The crash journal's folder: process ids of this machine, so never the roaming profile.
TEST(Paths, MachineDataIsTheLocalAppDataFolderOfTheIdentifier) {
  wchar_t* local = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
  const std::filesystem::path expected = std::filesystem::path(local) / L"app.tavrisol.vpn";
  CoTaskMemFree(local);
  EXPECT_EQ(machine_data_dir("app.tavrisol.vpn"), expected);
  EXPECT_EQ(SystemAppPaths().machine_data_dir(), expected);
  EXPECT_NE(SystemAppPaths().machine_data_dir(), SystemAppPaths().app_data_dir());
}

TEST(Paths, ProgramFolderHoldsTheRunningProgram) {
  const auto dir = program_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "tavrisol_windows_tests.exe"));
}

// The file is replaced whole: the new text, no leftover beside it, and a failed write
// leaves the old file as it was.
TEST(PrivateFiles, WriteReplacesTheFileWholeAndLeavesNothingBeside) {
  wintest::TempDir dir;
  const std::filesystem::path file = dir.path() / L"journal.json";
  const auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(write_private_file(file, "first, and longer than the second"));
  ASSERT_TRUE(write_private_file(file, "second"));
  EXPECT_EQ(read(), "second");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A folder in the way of the move: refused, and nothing changes.
  const std::filesystem::path blocked = dir.path() / L"blocked";
  std::filesystem::create_directory(blocked);
  EXPECT_FALSE(write_private_file(blocked, "text"));
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  EXPECT_EQ(read(), "second");
}

// A journal is read only as a regular file within its limit; the folders below the user's
// data folder are made as they are named.
TEST(PrivateFiles, ReadTakesARegularFileWithinItsLimitAndFoldersAreMadeBelowTheBase) {
  wintest::TempDir dir;
  const std::filesystem::path file = dir.path() / L"1.json";
  ASSERT_TRUE(write_private_file(file, "{\"version\":1}"));
  const auto read = read_private_file(file, 100);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "{\"version\":1}");
  const auto large = read_private_file(file, 5);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "larger than 5 bytes");
  EXPECT_FALSE(read_private_file(dir.path() / L"absent.json", 100));
  std::filesystem::create_directory(dir.path() / L"folder.json");
  EXPECT_FALSE(read_private_file(dir.path() / L"folder.json", 100));

  const std::filesystem::path base = dir.path() / L"Roaming";
  create_private_folder(base / L"app.tavrisol.vpn" / L"journal", base);
  EXPECT_TRUE(std::filesystem::is_directory(base / L"app.tavrisol.vpn" / L"journal"));
  // Not below the base: nothing is made.
  create_private_folder(dir.path() / L"elsewhere", base);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / L"elsewhere"));
}

TEST(WorkingSet, TrimIsAcceptedAndWrittenMemoryKeepsItsContent) {
  std::string written(1 << 20, 'x');
  for (std::size_t i = 0; i < written.size(); i += 4096) written[i] = static_cast<char>(i / 4096);
  EXPECT_EQ(trim_working_set(), 1);
  for (std::size_t i = 0; i < written.size(); i += 4096) {
    ASSERT_EQ(written[i], static_cast<char>(i / 4096)) << i;
  }
}

}  // namespace
}  // namespace tavrisol::platform
