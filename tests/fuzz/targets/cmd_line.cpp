// One input line of tavrisol-cmd and the answer line printed for it.
#include "cmd_request.hpp"
#include "command_answer.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace tavrisol::cmd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = tavrisol::fuzz::as_text(data, size);
  const auto request = parse_request_line(line);
  if (!request) {
    FUZZ_CHECK(line.find_first_not_of(" \t\r") == std::string_view::npos);
    return 0;
  }
  if (request->problem.empty()) FUZZ_CHECK(request->args.is_object());

  // The printed answer is exactly one line of JSON that gives the id back, whatever the id.
  for (const bool ok : {true, false}) {
    const std::string printed =
        tavrisol::reply_envelope(request->id,
                                 ok ? tavrisol::CommandAnswer::success()
                                    : tavrisol::CommandAnswer::failure(request->problem)) +
        "\n";
    FUZZ_CHECK(!printed.empty() && printed.back() == '\n');
    FUZZ_CHECK(printed.find('\n') == printed.size() - 1);
    const auto answer = nlohmann::json::parse(printed, nullptr, false);
    FUZZ_CHECK(answer.is_object() && answer["ok"] == ok);
    // A string id with invalid UTF-8 cannot come out of the parser, so the echo is exact.
    FUZZ_CHECK(answer["id"] == request->id);
  }
  return 0;
}
