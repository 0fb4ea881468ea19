// A selection conversion over a scripted X connection on the virtual clock: one value
// or the pieces of an INCR transfer, the owner's refusal, sizes over the limit, the
// whole time-out, a stalled piece, and a cancelled conversion that never answers.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes/VirtualDispatcher.h"
#include "stack/Platform/Linux/X11/SelectionConversion.h"

namespace clipvane::stack::linux_impl {
namespace {

constexpr std::uint32_t kIncr = 77, kPng = 78;

class FakeSelectionWire : public SelectionWire {
 public:
  void requestConversion() override { ++requests; }
  void readTransfer(std::uint64_t units, std::function<void(std::optional<TransferValue>)> done) override {
    readUnits.push_back(units);
    pending.push_back(std::move(done));
  }
  std::uint32_t incrType() const override { return kIncr; }
  void close() override { ++closes; }

  // Answers the oldest read.
  void answer(std::optional<TransferValue> value) {
    ASSERT_FALSE(pending.empty());
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(value));
  }

  int requests = 0, closes = 0;
  std::vector<std::uint64_t> readUnits;
  std::vector<std::function<void(std::optional<TransferValue>)>> pending;
};

TransferValue value(std::uint32_t type, std::string bytes, std::uint32_t bytesAfter = 0) {
  return TransferValue{type, 8, bytesAfter, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

TransferValue incr(std::uint32_t lowerBound) {
  TransferValue v{kIncr, 32, 0, std::vector<std::uint8_t>(4)};
  std::memcpy(v.bytes.data(), &lowerBound, 4);
  return v;
}

class SelectionConversionTest : public ::testing::Test {
 public:
  void start(ConversionOptions options = {}) {
    conversion = std::make_shared<SelectionConversion>(wire, main, options, [this](SelectionData data) {
      results.push_back(std::move(data));
    });
    conversion->start();
  }
  std::int64_t errorCode() const {
    return results.size() == 1 && results[0].error ? results[0].error->code : -1;
  }
  std::string text() const {
    return results.size() == 1 ? std::string(results[0].bytes.begin(), results[0].bytes.end()) : "(none)";
  }

  std::shared_ptr<fakes::VirtualDispatcher> dispatcher = std::make_shared<fakes::VirtualDispatcher>(100);
  std::shared_ptr<platform::SerialQueue> main = dispatcher->makeQueue("main");
  std::shared_ptr<FakeSelectionWire> wire = std::make_shared<FakeSelectionWire>();
  std::shared_ptr<SelectionConversion> conversion;
  std::vector<SelectionData> results;
};

TEST_F(SelectionConversionTest, OneValueEndsTheConversion) {
  start(ConversionOptions{10.0, 1000, 0});
  EXPECT_EQ(wire->requests, 1);
  conversion->transferChanged();
  EXPECT_TRUE(wire->pending.empty()) << "a new value before the answer is no INCR piece";
  conversion->selectionNotified(false);
  ASSERT_EQ(wire->readUnits, std::vector<std::uint64_t>{251}) << "one unit more than allowed shows a longer value";
  wire->answer(value(kPng, "picture"));
  EXPECT_EQ(text(), "picture");
  EXPECT_EQ(results[0].type, kPng);
  EXPECT_EQ(results[0].format, 8);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(wire->closes, 1);
  dispatcher->advance(20);
  EXPECT_EQ(results.size(), 1u) << "the time-out went with the conversion";
}

TEST_F(SelectionConversionTest, IncrPiecesAreJoinedUntilTheEmptyOne) {
  start(ConversionOptions{10.0, 1000, 1.0});
  conversion->selectionNotified(false);
  wire->answer(incr(12));
  for (const char* piece : {"pic", "ture", ""}) {
    dispatcher->advance(0.9);  // each within the stall time of the last
    conversion->transferChanged();
    conversion->transferChanged();
    ASSERT_EQ(wire->pending.size(), 1u) << "one read at a time";
    wire->answer(value(kPng, piece));
  }
  EXPECT_EQ(text(), "picture");
  EXPECT_EQ(wire->closes, 1);
}

TEST_F(SelectionConversionTest, FailuresAndTheirCodes) {
  struct Case {
    const char* what;
    ConversionOptions options;
    std::function<void(SelectionConversionTest&)> script;
    std::int64_t code;
  };
  const Case cases[] = {
      {"refused", {}, [](auto& t) { t.conversion->selectionNotified(true); }, kConversionRefused},
      {"an error reply", {},
       [](auto& t) {
         t.conversion->selectionNotified(false);
         t.wire->answer(std::nullopt);
       },
       kRequestFailed},
      {"more than allowed in one value", {10.0, 4, 0},
       [](auto& t) {
         t.conversion->selectionNotified(false);
         t.wire->answer(value(kPng, "12345678", 4));
       },
       kConversionTooLarge},
      {"an INCR announcing too much", {10.0, 100, 0},
       [](auto& t) {
         t.conversion->selectionNotified(false);
         t.wire->answer(incr(101));
       },
       kConversionTooLarge},
      {"INCR pieces adding up to too much", {10.0, 5, 0},
       [](auto& t) {
         t.conversion->selectionNotified(false);
         t.wire->answer(incr(4));
         t.conversion->transferChanged();
         t.wire->answer(value(kPng, "abc"));
         t.conversion->transferChanged();
         t.wire->answer(value(kPng, "def"));
       },
       kConversionTooLarge},
      {"no answer in time", {10.0, 100, 0}, [](auto& t) { t.dispatcher->advance(10.0); }, kConversionTimedOut},
      {"a stalled INCR piece", {10.0, 100, 1.0},
       [](auto& t) {
         t.conversion->selectionNotified(false);
         t.wire->answer(incr(10));
         t.dispatcher->advance(0.5);
         t.conversion->transferChanged();
         t.wire->answer(value(kPng, "abc"));
         t.dispatcher->advance(1.0);
       },
       kConversionTimedOut},
      {"the whole time-out over live pieces", {2.0, 100, 1.0},
       [](auto& t) {
         t.conversion->selectionNotified(false);
         t.wire->answer(incr(10));
         for (int i = 0; i < 4; ++i) {
           t.dispatcher->advance(0.6);
           if (t.conversion->finished()) break;
           t.conversion->transferChanged();
           t.wire->answer(value(kPng, "a"));
         }
       },
       kConversionTimedOut},
  };
  for (const Case& c : cases) {
    wire = std::make_shared<FakeSelectionWire>();
    results.clear();
    start(c.options);
    c.script(*this);
    EXPECT_EQ(errorCode(), c.code) << c.what;
    ASSERT_EQ(results.size(), 1u) << c.what;
    EXPECT_EQ(results[0].error->domain, platform::kStackXErrorDomain) << c.what;
    EXPECT_EQ(wire->closes, 1) << c.what;
    // Late answers and timers after the end change nothing.
    conversion->selectionNotified(false);
    while (!wire->pending.empty()) wire->answer(value(kPng, "late"));
    dispatcher->advance(20);
    EXPECT_EQ(results.size(), 1u) << c.what;
  }
}

TEST_F(SelectionConversionTest, ACancelledConversionNeverAnswers) {
  start(ConversionOptions{10.0, 100, 1.0});
  conversion->selectionNotified(false);
  conversion->cancel();
  EXPECT_EQ(wire->closes, 1);
  wire->answer(value(kPng, "late"));
  dispatcher->advance(20);
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
