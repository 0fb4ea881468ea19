// Image import on fakes: the order of the checks, what is decoded when, both
// encodings attempted, the thumbnail size rule and the settling of the promise.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stack/Import/Prepare.h"
#include "fakes/FakeImageIO.h"
#include "fakes/FakePngWriter.h"
#include "fakes/FakeStack.h"
#include "fakes/VirtualDispatcher.h"

namespace clipvane::stack {
namespace {

using fakes::FakePicture;

// Each test describes files and pictures to the fakes, lets prepareWork run one import and reads
// the outcome from the job: an error message, or the result JSON. The PNG writer records what was
// encoded, what was written and under which paths, and the image fake counts decodes, so the tests
// can also see work that leaves no trace in the result. Whether a dispatcher is set selects
// between two ways of making the thumbnail, after the full image or beside it, and several tests
// go through both. The fakes keep their records across runs within a test.
class StackPrepareTest : public ::testing::Test {
 protected:
  // prepareWork fills in the job it is given, so the same object carries the paths in and the
  // outcome back.
  PrepareJob run(const std::string& input, const std::string& output = "/cache/out.png") {
    PrepareJob job;
    job.inputPath = input;
    job.outputPath = output;
    prepareWork(job, {dispatcher, &files, &images, &png});
    return job;
  }
  // A file whose bytes name a scripted picture.
  void picture(const std::string& path, FakePicture p) {
    // The file's content is its own path. The image fake looks a picture up by these bytes, which
    // ties the file read to the picture registered under the same text.
    files.addFile(path, path);
    images.add(path, std::move(p));
  }

  std::shared_ptr<platform::Dispatcher> dispatcher;  // none: the thumbnail after the full image
  fakes::FakeStackFiles files;
  fakes::FakeImageIO images;
  fakes::FakePngWriter png;
};

TEST_F(StackPrepareTest, ArgumentsMustBeTwoAbsolutePaths) {
  using fakes::FakeArgs;
  using fakes::FakeScriptValue;
  EXPECT_TRUE(prepareJobFromArguments(fakes::strings({"/in.jpg", "/out.png"}).args()));
  // The text with a NUL inside needs its length of 19 spelled out (7 + 1 + 11), or the string
  // would end after "/in.jpg" and pass. A tilde is not expanded, so that path counts as relative.
  // The long one has 1,000,001 bytes, one too many.
  const std::vector<FakeArgs> refused = {
      FakeArgs{},
      fakes::strings({"/in.jpg"}),
      fakes::strings({"/in.jpg", "/out.png", "/x"}),
      fakes::strings({"in.jpg", "/out.png"}),
      fakes::strings({"/in.jpg", "./out.png"}),
      fakes::strings({"", "/out.png"}),
      fakes::strings({"~/in.jpg", "/out.png"}),
      fakes::strings({std::string("/in.jpg\0/etc/passwd", 19), "/out.png"}),
      fakes::strings({"/" + std::string(1'000'000, 'a'), "/out.png"}),
      FakeArgs{{FakeScriptValue::string("/in.jpg"), FakeScriptValue::notAString()}},
  };
  for (const auto& args : refused) EXPECT_FALSE(prepareJobFromArguments(args.args()));
  auto job = prepareJobFromArguments(fakes::strings({"/" + std::string(999'999, 'a'), "/o"}).args());
  ASSERT_TRUE(job) << "1,000,000 bytes are still accepted";
  EXPECT_EQ(job->inputPath.size(), 1'000'000u);
}

TEST_F(StackPrepareTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
  files.addEntry("/big.png", {FileKind::Regular, 100'000'001});
  files.addEntry("/dir", {FileKind::Directory, 0});
  files.addEntry("/link", {FileKind::SymbolicLink, 10});
  files.addEntry("/unreadable.png", {FileKind::Regular, 10});
  // The entry itself is a normal small file, so it passes the first check and fails at the read,
  // with a different message.
  files.failReading("/unreadable.png");
  picture("/bmp", [] {
    FakePicture p = FakePicture::solid(2, 2);
    p.type = platform::kTypeBMP;
    return p;
  }());
  picture("/unknown", [] {
    FakePicture p = FakePicture::solid(2, 2);
    p.type.reset();
    return p;
  }());
  // A header without a width is refused like a picture of unsuitable size, while a missing header
  // further down counts as damage.
  picture("/no-width", [] {
    FakePicture p = FakePicture::solid(2, 2);
    p.properties->pixelWidth.reset();
    return p;
  }());
  picture("/no-header", [] {
    FakePicture p = FakePicture::solid(2, 2);
    p.properties.reset();
    return p;
  }());
  // 8000 x 8001 is 64,008,000 pixels with both sides moderate, so the area refuses it. The picture
  // of 1 x 16385 has few pixels and must be refused for its side alone.
  picture("/huge", FakePicture::headerOnly(8000, 8001));
  picture("/tall", FakePicture::headerOnly(1, 16385));
  picture("/zero", FakePicture::headerOnly(0, 10));
  // Has a good type and size but no pixels, so it gets through the header checks and fails at the
  // decoding.
  picture("/damaged", FakePicture::headerOnly(10, 10));

  const std::pair<const char*, const char*> cases[] = {
      {"/missing", kPrepareFileInvalid},   {"/big.png", kPrepareFileInvalid},
      {"/dir", kPrepareFileInvalid},       {"/link", kPrepareFileInvalid},
      {"/unreadable.png", kPrepareUnreadable}, {"/bmp", kPrepareUnsupportedType},
      {"/unknown", kPrepareUnsupportedType},   {"/no-width", kPrepareTooLarge},
      {"/no-header", kPrepareDamaged},     {"/huge", kPrepareTooLarge},
      {"/tall", kPrepareTooLarge},         {"/zero", kPrepareTooLarge},
      {"/damaged", kPrepareDamaged},
  };
  for (const auto& [path, message] : cases) {
    PrepareJob job = run(path);
    EXPECT_EQ(job.errorMessage, message) << path;
    EXPECT_TRUE(job.resultJson.empty()) << path;
  }
  EXPECT_EQ(images.decodes(), 2) << "only the damaged picture was decoded (full image and thumbnail)";
  EXPECT_TRUE(png.paths.empty()) << "nothing was written for a refused file";
}

TEST_F(StackPrepareTest, BothEncodingsAreAttemptedAndAFailedWriteIsReported) {
  picture("/ok.png", FakePicture::solid(30, 20, 1, 2, 3));
  png.status = platform::PngWriteStatus::CannotCreate;
  PrepareJob job = run("/ok.png", "/nowhere/out.png");
  EXPECT_EQ(job.errorMessage, kPrepareCacheWrite);
  // The thumbnail is encoded although the full image could not be written: the failed write does
  // not cut the rest short, it just decides the message.
  EXPECT_EQ(png.encoded.size(), 1u);
  EXPECT_EQ(png.paths, std::vector<std::string>{"/nowhere/out.png"});

  png.status = platform::PngWriteStatus::Written;
  job = run("/ok.png");
  EXPECT_TRUE(job.errorMessage.empty());
  auto result = nlohmann::json::parse(job.resultJson);
  EXPECT_EQ(result["width"], 30);
  EXPECT_EQ(result["height"], 20);
  // The fake encoder's four bytes, in Base64.
  EXPECT_EQ(result["thumbnail"], "data:image/png;base64,iVBORw==");
  // The writer also recorded the failed attempt, so the successful run is the second entry.
  ASSERT_EQ(png.written.size(), 2u);
  EXPECT_FALSE(png.written.back().premultiplied) << "PNG stores straight alpha";
}

TEST_F(StackPrepareTest, ThumbnailBesideTheFullImageIsRemadeWhenTheTurnWasGuessedWrong) {
  dispatcher = std::make_shared<fakes::VirtualDispatcher>();
  // With equal sides a quarter turn changes nothing, so the size guessed from the header is right
  // and one encoding is enough.
  picture("/square.png", FakePicture::solid(40, 40));
  PrepareJob job = run("/square.png");
  EXPECT_TRUE(job.errorMessage.empty());
  EXPECT_EQ(png.encoded.size(), 1u);

  // The header says "turned a quarter", the decoder hands the picture over unturned.
  FakePicture wide = FakePicture::solid(1000, 500);
  // Orientation 6 swaps the sides, so the header promises 500 x 1000 and a longest side of 260.
  // The decoded picture is 1000 x 500 and needs 360, so the first thumbnail cannot be used.
  wide.properties->orientation = 6;
  picture("/wide.jpg", wide);
  // Drops the square picture's thumbnail from the record, so that the count below covers this run
  // alone.
  png.encoded.clear();
  job = run("/wide.jpg");
  EXPECT_TRUE(job.errorMessage.empty());
  EXPECT_EQ(nlohmann::json::parse(job.resultJson)["width"], 1000);
  EXPECT_EQ(png.encoded.size(), 2u) << "made again for the size the picture really has";
}

TEST_F(StackPrepareTest, AThumbnailFromTheDecodedPixelsCostsNoSecondDecode) {
  FakePicture p = FakePicture::solid(30, 20, 1, 2, 3);
  // Marks the picture as one whose thumbnail can be made from pixels already decoded. Without it
  // the thumbnail takes a decode of its own, as the damaged picture in the order test shows.
  p.thumbnailsFromPixels = true;
  picture("/one.png", p);
  for (bool beside : {false, true}) {
    dispatcher = beside ? std::make_shared<fakes::VirtualDispatcher>() : nullptr;
    // The decode counter runs on over both rounds, so the difference is compared. The writer's
    // lists grow too, hence 1 and then 2 below.
    const int before = images.decodes();
    PrepareJob job = run("/one.png");
    EXPECT_TRUE(job.errorMessage.empty()) << job.errorMessage;
    EXPECT_EQ(images.decodes() - before, 1) << "beside: " << beside;
    ASSERT_EQ(png.encoded.size(), beside ? 2u : 1u);
    EXPECT_EQ(png.encoded.back().width, 30);
    EXPECT_EQ(png.paths.size(), beside ? 2u : 1u);
  }
}

// Decoded pixels that need no converting are written where they lie: no copy of the
// whole picture is drawn, for either way of making the thumbnail; the file written is
// the one the drawn copy would give, and the thumbnail is still drawn.
TEST_F(StackPrepareTest, PixelsThatNeedNoConvertingAreWrittenWithoutACopy) {
  for (bool fromPixels : {false, true}) {
    for (bool beside : {false, true}) {
      SCOPED_TRACE(std::string(fromPixels ? "from pixels" : "from file") + (beside ? ", beside" : ""));
      dispatcher = beside ? std::make_shared<fakes::VirtualDispatcher>() : nullptr;
      FakePicture p = FakePicture::solid(30, 20, 1, 2, 3, 200);
      p.plainRows = true;
      p.thumbnailsFromPixels = fromPixels;
      picture("/plain.png", p);
      png = fakes::FakePngWriter();
      const int drawsBefore = images.draws();
      PrepareJob job = run("/plain.png");
      EXPECT_TRUE(job.errorMessage.empty()) << job.errorMessage;
      EXPECT_EQ(png.rowsWritten, 1);
      ASSERT_EQ(png.written.size(), 1u);
      EXPECT_EQ(png.written[0].pixels, p.pixels->pixels);
      EXPECT_FALSE(png.written[0].premultiplied);
      // The fake thumbnail of decoded pixels draws them once more; one from the file
      // draws its own picture once.
      EXPECT_EQ(images.draws() - drawsBefore, fromPixels ? 2 : 1) << "only the thumbnail was drawn";
      auto result = nlohmann::json::parse(job.resultJson);
      EXPECT_EQ(result["width"], 30);
      EXPECT_EQ(result["height"], 20);
      if (beside) std::static_pointer_cast<fakes::VirtualDispatcher>(dispatcher)->runUntilIdle();
    }
  }
}

TEST_F(StackPrepareTest, TheInputIsNeverReplacedByItsCopy) {
  // Two pictures, because the thumbnail has two sources: the file, or the decoded pixels. The
  // guard against overwriting must hold on both ways.
  FakePicture fromFile = FakePicture::solid(30, 20);
  FakePicture fromPixels = fromFile;
  fromPixels.thumbnailsFromPixels = true;
  picture("/in.jpg", fromFile);
  picture("/in.png", fromPixels);
  // The output may also reach the input under another name, through a link, so comparing the two
  // path texts would not be enough.
  files.addLink("/cache/link.png", "/in.png");
  files.addLink("/cache/link.jpg", "/in.jpg");
  for (bool beside : {false, true}) {
    dispatcher = beside ? std::make_shared<fakes::VirtualDispatcher>() : nullptr;
    for (const char* input : {"/in.jpg", "/in.png"}) {
      // The fifth character is the first letter of the extension, 'j' or 'p', and picks the link
      // that leads to this very input.
      const std::string link = std::string("/cache/link.") + (input[4] == 'j' ? "jpg" : "png");
      for (const std::string& output : {std::string(input), link}) {
        PrepareJob job = run(input, output);
        EXPECT_EQ(job.errorMessage, kPrepareCacheWrite) << input << " -> " << output;
      }
    }
  }
  EXPECT_TRUE(png.paths.empty()) << "nothing was written over the input";
  // The counter-check: the same input with a different output succeeds, so the refusals above were
  // due to the target.
  PrepareJob job = run("/in.png", "/cache/other.png");
  EXPECT_TRUE(job.errorMessage.empty());
}

// A source whose pixels do not fit into memory.
class OutOfMemorySource : public platform::ImageSource {
 public:
  // Chooses whether the thumbnail throws as well or just comes back empty, so that a failure can
  // strike in one or both parts of the work.
  explicit OutOfMemorySource(bool thumbnailToo) : thumbnailToo_(thumbnailToo) {}
  std::optional<std::string> type() const override { return std::string(platform::kTypePNG); }
  // 16000 x 4000 is 64,000,000 pixels, a size the header checks let through; the job therefore
  // gets as far as the decoding, where memory runs out.
  std::optional<platform::ImageProperties> properties() const override {
    return platform::ImageProperties{16000, 4000, 1};
  }
  std::shared_ptr<platform::Image> image() const override { throw std::bad_alloc(); }
  std::shared_ptr<platform::Image> orientedImage() const override { throw std::bad_alloc(); }
  std::shared_ptr<platform::Image> thumbnail(int) const override {
    if (thumbnailToo_) throw std::bad_alloc();
    return nullptr;
  }

 private:
  bool thumbnailToo_;
};

// Gives out the source above for whatever bytes it receives, so the test's file needs no real
// image content.
class OutOfMemoryImageIO : public platform::ImageIO {
 public:
  explicit OutOfMemoryImageIO(bool thumbnailToo) : thumbnailToo_(thumbnailToo) {}
  std::shared_ptr<platform::ImageSource> sourceAtPath(const std::string&) override { return nullptr; }
  std::shared_ptr<platform::ImageSource> sourceFromBytes(std::shared_ptr<const std::vector<std::uint8_t>>) override {
    return std::make_shared<OutOfMemorySource>(thumbnailToo_);
  }

 private:
  bool thumbnailToo_;
};

TEST_F(StackPrepareTest, PixelsThatDoNotFitIntoMemoryRejectInsteadOfEndingTheHost) {
  files.addFile("/huge.png", "x");
  for (bool thumbnailToo : {false, true}) {
    dispatcher = std::make_shared<fakes::VirtualDispatcher>();
    OutOfMemoryImageIO io(thumbnailToo);
    PrepareJob job;
    job.inputPath = "/huge.png";
    job.outputPath = "/cache/out.png";
    prepareWork(job, {dispatcher, &files, &io, &png});
    // The exception must end as an ordinary error message in the job, whether it was thrown for
    // the full image alone or for the thumbnail too.
    EXPECT_EQ(job.errorMessage, kPrepareDamaged);
    EXPECT_FALSE(prepareOutcome(job, true).resolved);
    // Runs whatever is still queued while `io` and `job` exist, since both end with this round of
    // the loop. The cast is needed because the fixture holds the dispatcher by its interface.
    std::static_pointer_cast<fakes::VirtualDispatcher>(dispatcher)->runUntilIdle();
  }
  EXPECT_TRUE(png.paths.empty());
}

TEST_F(StackPrepareTest, ThumbnailFitsIntoItsBoxAndIsNeverEnlarged) {
  struct Case {
    double width, height;
    int side;
  };
  // The box is 360 wide and 260 high, and the result is the longer side, rounded down. For 4000 x
  // 3000 the height decides: 260 / 3000 x 4000 = 346.67, so 346. For 1000 x 500 the width decides
  // and gives 360. A picture of 100 x 50 already fits and keeps its 100.
  const Case cases[] = {
      {3000, 4000, 260}, {4000, 3000, 346}, {1000, 500, 360}, {100, 50, 100}, {1, 1, 1},
      {16384, 1, 360},   {1, 16384, 260},   {1000, 900, 288}, {360, 260, 360}, {16384, 3906, 360},
      {361, 261, 359},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thumbnailMaxPixelSize(c.width, c.height), c.side) << c.width << " x " << c.height;
}

TEST_F(StackPrepareTest, Base64IsStandardWithPadding) {
  // The lengths go through all three remainders of a division by 3, which give no, two or one
  // padding signs. The last case has bytes above 127 and needs the '/' of the standard alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [raw, encoded] : cases)
    EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), encoded);
}

TEST_F(StackPrepareTest, ThePromiseSettlesFromTheJob) {
  PrepareJob job;
  job.resultJson = R"({"height":1,"thumbnail":"data:image/png;base64,","width":1})";
  // The second argument tells whether the work ran to its end; with true the job itself decides.
  PrepareOutcome done = prepareOutcome(job, true);
  EXPECT_TRUE(done.resolved);
  EXPECT_EQ(done.text, job.resultJson);
  // Cancellation wins over a finished result: the job still holds its JSON, yet the promise is
  // rejected.
  PrepareOutcome cancelled = prepareOutcome(job, false);
  EXPECT_FALSE(cancelled.resolved);
  EXPECT_EQ(cancelled.text, kPrepareCancelled);
  // The result JSON is left in place on purpose: an error message must outweigh it.
  job.errorMessage = kPrepareCacheWrite;
  EXPECT_EQ(prepareOutcome(job, true).text, kPrepareCacheWrite);
  EXPECT_FALSE(prepareOutcome(job, true).resolved);
  // A job that never got to work has neither result nor error and must still be reported as
  // cancelled.
  PrepareJob empty;
  EXPECT_EQ(prepareOutcome(empty, false).text, kPrepareCancelled);
}

}  // namespace
}  // namespace clipvane::stack
