// The bridge apart from any web view: who may call, what each message is answered with,
// and that every request is answered exactly once, whoever answers and from which thread.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "bridge_protocol.hpp"

namespace tavrisol::shell {
namespace {

using nlohmann::json;

// The replies one transport received, in order.
struct Replies {
  // Guards `texts`, since a reply may be sent from another thread than the one reading.
  std::mutex mutex;
  std::vector<json> texts;

  // The returned function holds a pointer to this object, so the object must outlive every copy of
  // it, including one inside an answer that a handler has kept for later.
  OnceReply::Send sender() {
    return [this](std::string text) {
      std::lock_guard lock(mutex);
      // Parsed so that the tests compare values and not key order or spacing; text that isn't JSON
      // throws here.
      texts.push_back(json::parse(text));
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while replies may still
  // arrive.
  std::vector<json> taken() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

// The expected error reply. `id` is any JSON value: a number, a string, or null where the bridge
// has not read one from the message.
json failure(json id, const std::string& error) {
  return {{"id", std::move(id)}, {"ok", false}, {"error", error}};
}

TEST(Bridge, AnswersEachMessageOnceBeforeReachingTheCore) {
  std::vector<std::string> opened;
  std::vector<std::string> invoked;
  BridgeHandlers handlers;
  // Records the address before choosing the outcome, so a failed opening still shows up in
  // `opened`.
  handlers.open_url = [&](const std::string& url) -> Expected<void, std::string> {
    opened.push_back(url);
    if (url.find("fail") != std::string::npos) return unexpected(std::string("no browser"));
    return {};
  };
  handlers.invoke = [&](std::string command, json args, AnswerCallback answer) {
    invoked.push_back(command);
    // Answers within the call and echoes what it received, so the reply shows that the command and
    // its arguments came through unchanged.
    answer(CommandAnswer::success(json({{"command", command}, {"args", args}})));
  };
  const Bridge bridge(std::move(handlers));

  struct Case {
    const char* page;
    const char* message;
    json reply;
  };
  const Case cases[] = {
      // Only the app's own page is answered; nothing of the message is read otherwise.
      {"https://evil.example/", R"({"id":1,"cmd":"vpn_get_status"})",
       failure(nullptr, kForeignCallerText)},
      {"", R"({"id":1,"cmd":"vpn_get_status"})", failure(nullptr, kForeignCallerText)},
      {"app://localhost.evil/", R"({"id":1,"openUrl":"https://x.example/"})",
       failure(nullptr, kForeignCallerText)},
      {"app://localhost/", "not json",
       failure(nullptr, "Malformed bridge message: expected a JSON object")},
      {"app://localhost/", R"({"id":2,"cmd":7})",
       failure(2, "Malformed bridge message: \"cmd\" must be a string")},
      {"app://localhost/servers", R"({"id":3,"openUrl":"file:///etc/passwd"})",
       failure(3, kRefusedUrlText)},
      {"app://localhost/", R"({"id":4,"openUrl":"https://pay.example/fail"})",
       failure(4, "no browser")},
      {"app://localhost/",
       R"({"id":5,"openUrl":"https://pay.example/ok"})",
       {{"id", 5}, {"ok", true}, {"value", nullptr}}},
      {"app://localhost/#x",
       R"({"id":"s","cmd":"vpn_ping","args":{"host":"h"}})",
       {{"id", "s"},
        {"ok", true},
        {"value", {{"command", "vpn_ping"}, {"args", {{"host", "h"}}}}}}},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case: comparing with a list of one reply catches both a missing
    // answer and a second one.
    Replies replies;
    bridge.handle(c.page, c.message, replies.sender());
    EXPECT_EQ(replies.taken(), std::vector<json>{c.reply}) << c.page << " " << c.message;
  }
  // Only the two https addresses from the app's page got as far as the handler; the file address
  // and the foreign page's request were answered before it.
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://pay.example/fail", "https://pay.example/ok"}));
  EXPECT_EQ(invoked, std::vector<std::string>{"vpn_ping"});
}

// Both handlers are empty functions, which would throw if called, so the bridge has to check for
// them and answer with an error by itself.
TEST(Bridge, WithoutHandlersEveryRequestIsStillAnswered) {
  const Bridge bridge{BridgeHandlers{}};
  Replies replies;
  bridge.handle("app://localhost/", R"({"id":1,"cmd":"vpn_connect"})", replies.sender());
  bridge.handle("app://localhost/", R"({"id":2,"openUrl":"https://x.example/"})", replies.sender());
  EXPECT_EQ(replies.taken(), (std::vector<json>{failure(1, no_such_command_text("vpn_connect")),
                                                failure(2, "Opening addresses is not available")}));
}

TEST(OnceReply, TheFirstAnswerWinsAndAnUnansweredRequestIsDropped) {
  // A handler that answers twice, one that keeps the answer and answers later from another
  // thread, and one that lets it go without answering.
  std::vector<AnswerCallback> kept;
  BridgeHandlers handlers;
  handlers.invoke = [&](std::string command, json, AnswerCallback answer) {
    if (command == "twice") {
      answer(CommandAnswer::success(1));
      // Comes after a successful answer to the same request and must have no effect: the expected
      // list holds the first one alone.
      answer(CommandAnswer::failure("second"));
    } else if (command == "later") {
      kept.push_back(std::move(answer));
    }
  };
  const Bridge bridge(std::move(handlers));

  Replies twice;
  bridge.handle("app://localhost/", R"({"id":1,"cmd":"twice"})", twice.sender());
  EXPECT_EQ(twice.taken(), (std::vector<json>{{{"id", 1}, {"ok", true}, {"value", 1}}}));

  Replies dropped;
  // The handler has no branch for this command, so its callback is destroyed on return without
  // being used. That destruction is what sends the error reply, and the page isn't left waiting.
  bridge.handle("app://localhost/", R"({"id":2,"cmd":"forgotten"})", dropped.sender());
  EXPECT_EQ(dropped.taken(), std::vector<json>{failure(2, kDroppedRequestText)});

  Replies later;
  bridge.handle("app://localhost/", R"({"id":3,"cmd":"later"})", later.sender());
  // The stored callback keeps the request open: returning from the handler doesn't count as
  // dropping it.
  EXPECT_TRUE(later.taken().empty());
  ASSERT_EQ(kept.size(), 1u);
  // The callback is moved into the thread, so it is used and destroyed there. The join makes sure
  // the reply has been recorded before it is checked.
  std::thread([answer = std::move(kept.front())] {
    answer(CommandAnswer::failure("late"));
  }).join();
  // Destroys the moved-from callback left in the list, which must not add a "dropped" reply to the
  // one already sent.
  kept.clear();
  EXPECT_EQ(later.taken(), std::vector<json>{failure(3, "late")});
}

TEST(OnceReply, CopiesRacingOnManyThreadsSendOneReply) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> sends{0};
    std::string sent;
    {
      // The inner block destroys the original and the threads' copies before the count is read, so
      // a reply wrongly sent when the last copy goes would be counted too.
      OnceReply reply(round, [&](std::string text) {
        ++sends;
        sent = std::move(text);
      });
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
        // Each thread owns a copy, and all copies share one request. Threads 1 and 3 report
        // success, 0 and 2 failure, so both ways of answering compete for the single reply.
        threads.emplace_back([copy = reply, i] {
          if (i % 2) {
            copy(CommandAnswer::success(std::to_string(i)));
          } else {
            copy.fail("failed " + std::to_string(i));
          }
        });
      }
      for (auto& thread : threads) thread.join();
    }
    // Which thread wins is left open; only the count and the id, here the round number, are fixed.
    ASSERT_EQ(sends.load(), 1) << round;
    EXPECT_EQ(json::parse(sent)["id"], round);
  }
}

}  // namespace
}  // namespace tavrisol::shell
