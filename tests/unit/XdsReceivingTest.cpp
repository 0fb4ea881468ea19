// Receiving a file promise over a scripted source on the virtual clock: the "S", "F"
// and "E" answers, names that would leave the drop's folder, a source that never
// answers or never leaves a file, a lost connection, and a receiving cancelled at
// every step. The conversions are real ones over a scripted selection, so their
// time-outs are the ones the receiving asked for.
#include <gtest/gtest.h>

#include <map>

#include "fakes/VirtualDispatcher.h"
#include "stack/Platform/Linux/X11/XdsReceiving.h"

namespace clipvane::stack::linux_impl {
namespace {

constexpr std::uint32_t kIncr = 77, kString = 31;

// The source's side of one conversion: it answers with one value, or not at all.
class ScriptedSelection : public SelectionWire {
 public:
  void requestConversion() override {}
  void readTransfer(std::uint64_t, std::function<void(std::optional<TransferValue>)> done) override {
    read = std::move(done);
  }
  std::uint32_t incrType() const override { return kIncr; }
  void close() override { closed = true; }

  std::function<void(std::optional<TransferValue>)> read;
  bool closed = false;
};

class FakeXdsWire : public XdsWire {
 public:
  explicit FakeXdsWire(std::shared_ptr<platform::SerialQueue> main) : main_(std::move(main)) {}

  bool connected() const override { return isConnected; }
  void readProposedName(std::function<void(std::optional<std::string>)> done) override { nameAsked = std::move(done); }
  void proposePath(const std::string& uri) override { proposed.push_back(uri); }
  void convert(Conversion what, const ConversionOptions& options, std::function<void(SelectionData)> done) override {
    asked.push_back(what);
    selection = std::make_shared<ScriptedSelection>();
    conversion = std::make_shared<SelectionConversion>(selection, main_, options, std::move(done));
    conversion->start();
  }
  void cancelConversion() override { conversion->cancel(); }
  void finishDrag() override { ++finishes; }
  std::optional<XdsSavedFile> lookForFile(const std::string& proposed) override {
    lookedFor = proposed;
    ++looks;
    return folder;
  }
  std::optional<platform::ErrorInfo> writeNewFile(const std::string& path,
                                                  const std::vector<std::uint8_t>& bytes) override {
    written[path] = std::string(bytes.begin(), bytes.end());
    return writeError;
  }

  // The source answers the conversion under way.
  void answer(const std::string& bytes) {
    conversion->selectionNotified(false);
    ASSERT_TRUE(selection->read);
    std::exchange(selection->read, nullptr)(TransferValue{kString, 8, 0, {bytes.begin(), bytes.end()}});
  }

  bool isConnected = true;
  std::function<void(std::optional<std::string>)> nameAsked;
  std::vector<std::string> proposed;
  std::vector<Conversion> asked;
  std::shared_ptr<ScriptedSelection> selection;
  std::shared_ptr<SelectionConversion> conversion;
  int finishes = 0, looks = 0;
  std::string lookedFor;
  std::optional<XdsSavedFile> folder;  // what a look finds
  std::map<std::string, std::string> written;
  std::optional<platform::ErrorInfo> writeError;

 private:
  std::shared_ptr<platform::SerialQueue> main_;
};

XdsSavedFile file(std::string path, std::uintmax_t size) {
  return {std::move(path), size, std::filesystem::file_time_type(std::chrono::seconds(size))};
}

class XdsReceivingTest : public ::testing::Test {
 public:
  XdsReceivingTest() {
    options.answer = {60.0, 64};
    options.bytes = {20.0, 1000, 3.0};
  }
  void start() {
    receiving = std::make_shared<XdsReceiving>(wire, main, "/drops/d1", options, [this](StackPromiseDelivery d) {
      deliveries.push_back(std::move(d));
    });
    receiving->start();
  }
  // Started, the name given, the answer under way.
  void startWithName(const std::string& name = "pic.png") {
    start();
    ASSERT_TRUE(wire->nameAsked);
    std::exchange(wire->nameAsked, nullptr)(name);
  }
  std::string failure() const {
    return deliveries.size() == 1 && deliveries[0].error ? deliveries[0].error->description : "(none)";
  }
  std::string path() const { return deliveries.size() == 1 && !deliveries[0].error ? deliveries[0].path : "(none)"; }
  // The conversion under way times out `seconds` from now, not before.
  void expectTimeOutIn(double seconds) {
    dispatcher->advance(seconds - 0.1);
    EXPECT_TRUE(deliveries.empty());
    dispatcher->advance(0.2);
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_TRUE(deliveries[0].error);
    EXPECT_EQ(deliveries[0].error->code, kConversionTimedOut);
  }

  std::shared_ptr<fakes::VirtualDispatcher> dispatcher = std::make_shared<fakes::VirtualDispatcher>(100);
  std::shared_ptr<platform::SerialQueue> main = dispatcher->makeQueue("main");
  std::shared_ptr<FakeXdsWire> wire = std::make_shared<FakeXdsWire>(main);
  XdsOptions options;
  std::shared_ptr<XdsReceiving> receiving;
  std::vector<StackPromiseDelivery> deliveries;
};

TEST_F(XdsReceivingTest, SavedIsTakenOnceTheFileStaysTheSameBetweenTwoLooks) {
  startWithName("a picture.png");
  EXPECT_EQ(wire->proposed, std::vector<std::string>{"file:///drops/d1/a%20picture.png"});
  ASSERT_EQ(wire->asked, std::vector<XdsWire::Conversion>{XdsWire::Conversion::answer});
  wire->answer("S");
  EXPECT_EQ(wire->finishes, 1) << "archive managers write only once the drag has ended";
  EXPECT_EQ(wire->lookedFor, "/drops/d1/a picture.png");
  // Nothing yet, then a file still being written, then the same file twice.
  dispatcher->advance(0.15);
  wire->folder = file("/drops/d1/a picture.png", 10);
  dispatcher->advance(0.1);
  wire->folder = file("/drops/d1/a picture.png", 20);
  dispatcher->advance(0.1);
  EXPECT_TRUE(deliveries.empty());
  dispatcher->advance(0.1);
  EXPECT_EQ(path(), "/drops/d1/a picture.png");
  const int looks = wire->looks;
  dispatcher->advance(5);
  EXPECT_EQ(wire->looks, looks) << "no look after the delivery";
  EXPECT_EQ(wire->asked.size(), 1u);
}

TEST_F(XdsReceivingTest, ASourceThatSavesUnderAnotherNameIsFoundBesideTheProposedOne) {
  startWithName();
  wire->answer("S");
  wire->folder = file("/drops/d1/other name.png", 5);  // what the looks find in the folder
  dispatcher->advance(0.15);
  EXPECT_TRUE(deliveries.empty()) << "seen once";
  dispatcher->advance(0.1);
  EXPECT_EQ(path(), "/drops/d1/other name.png");
}

TEST_F(XdsReceivingTest, ASourceThatSaysSavedButLeavesNothingFailsAfterItsLooks) {
  startWithName();
  wire->answer("S");
  dispatcher->advance(9.95);
  EXPECT_TRUE(deliveries.empty());
  dispatcher->advance(0.1);
  EXPECT_EQ(failure(), "拖放来源说已保存，却没有留下文件");
  EXPECT_EQ(wire->looks, 101);
}

TEST_F(XdsReceivingTest, FailedLeavesTheWritingToTheTarget) {
  startWithName();
  receiving.reset();  // whoever started it need not keep it
  wire->answer("F");
  EXPECT_EQ(wire->finishes, 0);
  ASSERT_EQ(wire->asked, (std::vector<XdsWire::Conversion>{XdsWire::Conversion::answer, XdsWire::Conversion::bytes}));
  wire->answer("the bytes");
  EXPECT_EQ(path(), "/drops/d1/pic.png");
  EXPECT_EQ(wire->written, (std::map<std::string, std::string>{{"/drops/d1/pic.png", "the bytes"}}));
}

TEST_F(XdsReceivingTest, TheBytesOfAFailedAnswerThatCannotBeWrittenOrDoNotComeFail) {
  startWithName();
  wire->writeError = platform::ErrorInfo{platform::kStackFilesErrorDomain, 17, "File exists"};
  wire->answer("F");
  wire->answer("the bytes");
  EXPECT_EQ(failure(), "File exists");

  deliveries.clear();
  startWithName();
  wire->answer("F");
  // The bytes' conversion has the drop's time-out, not the answer's.
  expectTimeOutIn(20);
  EXPECT_TRUE(wire->selection->closed);
}

TEST_F(XdsReceivingTest, ErrorAndAnythingElseFail) {
  for (const char* answer : {"E", "", "s", "SS", "X"}) {
    deliveries.clear();
    wire->finishes = 0;
    startWithName();
    wire->answer(answer);
    EXPECT_EQ(failure(), "拖放来源未能保存文件") << answer;
    EXPECT_EQ(wire->finishes, 0) << answer;
    EXPECT_EQ(wire->asked.back(), XdsWire::Conversion::answer) << answer;
  }
}

TEST_F(XdsReceivingTest, ASourceThatNeverAnswersTimesOutAfterAMinute) {
  startWithName();
  expectTimeOutIn(60);
  EXPECT_EQ(wire->looks, 0);
}

TEST_F(XdsReceivingTest, NamesThatLeaveTheDropsFolderOrNoneAreRefusedBeforeAnythingIsAsked) {
  const std::optional<std::string> names[] = {"../pic.png", "sub/pic.png", "/etc/passwd", "..", ".", "",
                                              std::string("pic\0.png", 8), std::string(256, 'a'), std::nullopt};
  for (const auto& name : names) {
    deliveries.clear();
    start();
    std::exchange(wire->nameAsked, nullptr)(name);
    EXPECT_EQ(failure(), name ? "拖放来源提出的文件名无效" : "拖放来源没有提出文件名") << name.value_or("(none)");
  }
  EXPECT_TRUE(wire->proposed.empty());
  EXPECT_TRUE(wire->asked.empty());
}

TEST_F(XdsReceivingTest, ALostConnectionEndsTheReceiving) {
  wire->isConnected = false;
  start();
  EXPECT_EQ(failure(), "与 X 显示服务器的连接已断开");
  EXPECT_FALSE(wire->nameAsked);

  deliveries.clear();
  wire->isConnected = true;
  start();
  wire->isConnected = false;
  std::exchange(wire->nameAsked, nullptr)("pic.png");
  EXPECT_EQ(failure(), "与 X 显示服务器的连接已断开");

  // While looking for the saved file: at the next look.
  deliveries.clear();
  wire->isConnected = true;
  startWithName();
  wire->answer("S");
  wire->isConnected = false;
  dispatcher->advance(0.1);
  EXPECT_EQ(failure(), "拖放来源说已保存，却没有留下文件");
}

TEST_F(XdsReceivingTest, ACancelledReceivingAsksNothingMoreAndNeverAnswers) {
  // While the name is read.
  start();
  receiving->cancel();
  std::exchange(wire->nameAsked, nullptr)("pic.png");
  EXPECT_TRUE(wire->proposed.empty());

  // While the source is to answer: its conversion goes.
  startWithName();
  receiving->cancel();
  EXPECT_TRUE(wire->selection->closed);

  // While the saved file is looked for.
  startWithName();
  wire->answer("S");
  receiving->cancel();
  const int looks = wire->looks;
  wire->folder = file("/drops/d1/pic.png", 5);
  dispatcher->advance(120);
  EXPECT_EQ(wire->looks, looks);

  // While the bytes come.
  startWithName();
  wire->answer("F");
  receiving->cancel();
  EXPECT_TRUE(wire->selection->closed);
  dispatcher->advance(120);
  EXPECT_TRUE(wire->written.empty());

  EXPECT_TRUE(deliveries.empty());
  EXPECT_TRUE(receiving->finished());
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
