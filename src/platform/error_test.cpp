// Tests of error values: the system failure format, codes, texts made of
// pieces, and sharing of the text between copies.
#include "error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

namespace {

#ifdef _WIN32
const int kNotFound = ERROR_FILE_NOT_FOUND;
const int kDenied = ERROR_ACCESS_DENIED;
#else
const int kNotFound = ENOENT;
const int kDenied = EACCES;
#endif

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Code(), 0);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(ok.Pieces().empty());
}

TEST(Error, SystemMessageIsOneTrimmedLine) {
  for (int code : {kNotFound, kDenied}) {
    std::string text = SystemMessage(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": [" << text << "]";
    EXPECT_NE(text.back(), ' ') << code << ": [" << text << "]";
  }
  EXPECT_NE(SystemMessage(kNotFound), SystemMessage(kDenied));
}

#ifdef _WIN32
// A system message goes into an entry that goes on after it: without its
// closing full stop, and with the name it has a place for ("%1") given.
TEST(Error, SystemMessageHasNoFullStopAndItsNameGiven) {
  struct Case {
    int code;
    std::string insert;
    bool named;  // whether the message has a place for the name
  };
  const Case cases[] = {
      {ERROR_BAD_EXE_FORMAT, "bins\\e1\\worker.exe", true},
      {kNotFound, "bins\\e1\\worker.exe", false},
      {kDenied, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " [" + c.insert + "]");
    std::string text = SystemMessage(c.code, c.insert);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.') << text;
    if (!c.insert.empty()) {
      EXPECT_EQ(text.find(c.insert) != std::string::npos, c.named) << text;
      EXPECT_EQ(text.find("%1"), std::string::npos) << text;
    }
    // Written into fixed storage alike, also where it is cut short.
    char buf[16];
    FixedText fixed(buf, sizeof buf);
    AppendSystemMessage(fixed, c.code, c.insert);
    EXPECT_EQ(fixed.View(), text.substr(0, sizeof buf));
  }
  // Without a name the place is left as it is.
  EXPECT_NE(SystemMessage(ERROR_BAD_EXE_FORMAT).find("%1"), std::string::npos);
}
#endif

TEST(Error, SystemFormat) {
  struct Case {
    std::string op;
    std::string path;
    int code;
    std::string prefix;
  };
  const Case cases[] = {
      {"open", "bins", kNotFound, "open bins: "},
      {"stat", "bins/e 07/VERIFIED", kDenied, "stat bins/e 07/VERIFIED: "},
      {"chdir", "C:\\d\xC3\xAFr", kNotFound, "chdir C:\\d\xC3\xAFr: "},
      {"getwd", "", kDenied, "getwd: "},
  };
  for (const Case& c : cases) {
    Error err = Error::System(c.op, c.path, c.code);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(err.Message(), c.prefix + SystemMessage(c.code));
  }
}

TEST(Error, PlainMessageKeepsCode) {
  Error err("context canceled");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_EQ(err.Code(), 0);
  EXPECT_EQ(Error("x", 42).Code(), 42);
  // An empty text is still a failure.
  EXPECT_TRUE(Error(""));
}

TEST(Error, FromPiecesConcatenatesInOrderWithoutCopying) {
  auto captured = std::make_shared<std::string>("line 1\nline 2\n");
  std::string_view capturedBytes = *captured;
  std::vector<TextPiece> pieces = {OwnedPiece("exit status 3"), OwnedPiece("; output: "),
                                   TextPiece{captured, capturedBytes}, OwnedPiece(""),
                                   OwnedPiece("[end]")};
  Error err = Error::FromPieces(pieces, 7);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), 7);
  EXPECT_EQ(err.Message(), "exit status 3; output: line 1\nline 2\n[end]");
  ASSERT_EQ(err.Pieces().size(), 5u);
  // The captured bytes are referred to, not copied, and kept alive.
  EXPECT_EQ(err.Pieces()[2].bytes.data(), captured->data());
  captured.reset();
  EXPECT_EQ(err.Pieces()[2].bytes, "line 1\nline 2\n");

  EXPECT_EQ(Error::FromPieces({}).Message(), "");
  EXPECT_TRUE(Error::FromPieces({}));
}

TEST(Error, CopiesShareText) {
  Error copy;
  const char* bytes = nullptr;
  {
    Error original = Error::System("open", "bins", kNotFound);
    bytes = original.Pieces().at(0).bytes.data();
    copy = original;
    EXPECT_EQ(copy.Pieces().at(0).bytes.data(), bytes);
  }
  // The original is gone; the copy still holds the same storage.
  EXPECT_EQ(copy.Pieces().at(0).bytes.data(), bytes);
  EXPECT_EQ(copy.Message(), "open bins: " + SystemMessage(kNotFound));
  EXPECT_EQ(copy.Code(), kNotFound);
}

// Text made where no memory may be had: written into the storage given,
// cut short at its end rather than past it.
TEST(Error, FixedTextStopsAtItsCapacity) {
  char storage[16];
  FixedText text(storage, 12);
  text << "exit " << 42ull << " 0x";
  text.Hex(0xc0000005);
  EXPECT_EQ(text.View(), "exit 42 0xc0");
  text << "more";
  EXPECT_EQ(text.View(), "exit 42 0xc0");

  char digits[32];
  FixedText zero(digits, sizeof digits);
  zero << 0ull << " " << 18446744073709551615ull << " ";
  zero.Hex(0);
  EXPECT_EQ(zero.View(), "0 18446744073709551615 0");

  char message[64];
  FixedText sys(message, sizeof message);
  AppendSystemMessage(sys, kNotFound);
  EXPECT_EQ(sys.View(), SystemMessage(kNotFound).substr(0, sizeof message));
}

// A draft's text is written after it was made and becomes the error's,
// without a copy; until then the draft is no error at all.
TEST(Error, DraftBecomesAnErrorWithItsText) {
  Error::Draft draft(64);
  draft.Text() << "exit status " << 3ull;
  const char* written = draft.Text().View().data();
  Error err = draft.Finish(5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ(err.Code(), 5);
  EXPECT_EQ(err.Pieces().at(0).bytes.data(), written);
}

}  // namespace
