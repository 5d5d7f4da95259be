#include "internal/serviceapi/frame.h"

#include <gtest/gtest.h>

#include "internal/serviceapi/errors.h"

namespace serviceapi::frame {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A reply body handed over `step` bytes at a time.
FrameReader ReaderOf(std::string body, size_t step = 3) {
  auto pos = std::make_shared<size_t>(0);
  return FrameReader(
      [body = std::move(body), pos, step](std::string* out, bool* end) -> base::Error {
        if (*pos >= body.size()) {
          *end = true;
          return {};
        }
        size_t n = std::min(step, body.size() - *pos);
        out->append(body, *pos, n);
        *pos += n;
        return {};
      });
}

TEST(FrameEncodeTest, Golden) {
  EXPECT_EQ(Bytes({0, 0, 0, 0, 0}), Encode(kFlagData, ""));
  EXPECT_EQ(Bytes({0, 0, 0, 0, 2, 'h', 'i'}), Encode(kFlagData, "hi"));
  EXPECT_EQ(Bytes({0x80, 0, 0, 0, 15}) + "grpc-status:0\r\n", EncodeTrailer(0, ""));
  EXPECT_EQ(Bytes({0x80, 0, 0, 0, 42}) + "grpc-status:14\r\ngrpc-message:core%20busy\r\n",
            EncodeTrailer(14, "core%20busy"));
}

TEST(TrailerTest, Parse) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: success
    bool retryable = false;
  } cases[] = {
      {"status 0 only", "grpc-status: 0", ""},
      {"mixed case and blanks", "Grpc-Status : 14\r\nGRPC-MESSAGE: core%20busy\r\n",
       "gRPC status 14: core busy", true},
      {"plus stays", "grpc-status:3\ngrpc-message:a+b", "gRPC status 3: a+b"},
      {"invalid escape", "grpc-status:2\ngrpc-message:bad%zz", "gRPC status 2: unknown error"},
      {"escape cut short", "grpc-status:2\ngrpc-message:bad%2", "gRPC status 2: unknown error"},
      {"no message", "grpc-status:5", "gRPC status 5: unknown error"},
      {"last line wins", "grpc-status:1\ngrpc-status:0", ""},
      {"lines without colon skipped", "junk\ngrpc-status:0\n", ""},
      {"retryable 4", "grpc-status:4", "gRPC status 4: unknown error", true},
      {"retryable 8", "grpc-status:8", "gRPC status 8: unknown error", true},
      {"retryable 10", "grpc-status:10", "gRPC status 10: unknown error", true},
      {"not retryable 13", "grpc-status:13", "gRPC status 13: unknown error"},
      {"missing status", "grpc-message:x", "Service API response has no grpc-status"},
      {"negative status", "grpc-status:-1", "Service API response has no grpc-status"},
      {"empty", "", "Service API response has no grpc-status"},
      {"not a number", "grpc-status: abc \ngrpc-status:0",
       "invalid Service API grpc-status: \" abc \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = ParseTrailer(c.text);
    EXPECT_EQ(c.want, e.ToString());
    EXPECT_EQ(c.retryable, IsRetryable(e));
  }
  base::Error e = ParseTrailer("grpc-status:14\ngrpc-message:core%20busy");
  const GRPCStatus* st = e.As<GRPCStatus>();
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(14, st->code);
  EXPECT_EQ("core busy", st->message);
  EXPECT_TRUE(e.Is(kCodeGRPC));
}

TEST(FrameReaderTest, Frames) {
  std::string body = Encode(kFlagData, "one") + Encode(kFlagData, "") + EncodeTrailer(0, "");
  FrameReader r = ReaderOf(body);
  auto f = r.Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Frame::Kind::kData, f->kind);
  EXPECT_EQ("one", f->payload);
  f = r.Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Frame::Kind::kData, f->kind);
  EXPECT_EQ("", f->payload);
  f = r.Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Frame::Kind::kTrailerOK, f->kind);
  f = r.Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Frame::Kind::kEnd, f->kind);
}

TEST(FrameReaderTest, Failures) {
  std::string max_header = Bytes({0, 0x02, 0, 0, 0});
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"header cut short", Bytes({0, 0, 0}), "控制接口的回复帧被截断"},
      {"payload cut short", Bytes({0, 0, 0, 0, 4, 'a'}), "控制接口的回复帧被截断"},
      {"too large", Bytes({0, 0x02, 0, 0, 1}) + "xx", "Service API frame is too large: 33554433"},
      {"compressed flag", Encode(0x01, "x"), "unsupported Service API frame flag: 0x01"},
      {"flag 0x7f", Encode(0x7f, "x"), "unsupported Service API frame flag: 0x7f"},
      {"exactly 32 MiB accepted, then cut", max_header + "x", "控制接口的回复帧被截断"},
      {"trailer failure", Encode(0x81, "grpc-status:14"), "gRPC status 14: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader r = ReaderOf(c.body, 1 << 20);
    auto f = r.Next();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(c.want, f.error().ToString());
  }

  // The source's own failure comes back unchanged.
  FrameReader broken([](std::string*, bool*) { return base::Error::New("x.y", "read: boom"); });
  auto f = broken.Next();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ("read: boom", f.error().ToString());
}

TEST(FrameReaderTest, ExactlyTheLimitIsAccepted) {
  std::string payload(kMaxLength, 'z');
  FrameReader r = ReaderOf(Encode(kFlagData, payload), 1 << 20);
  auto f = r.Next();
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  EXPECT_EQ(kMaxLength, f->payload.size());
}

// Runs ConsumeFrames over a body and collects what the handler saw.
struct Consumed {
  base::Error err;
  std::vector<std::string> seen;
};
Consumed Consume(const std::string& body, int stop_after = 0, int fail_at = 0) {
  Consumed c;
  FrameReader r = ReaderOf(body);
  c.err =
      ConsumeFrames(base::Context::Background(), r, [&](std::string p, bool* stop) -> base::Error {
        c.seen.push_back(p);
        if (fail_at != 0 && static_cast<int>(c.seen.size()) == fail_at)
          return base::Error::New("consumer failed");
        if (stop_after != 0 && static_cast<int>(c.seen.size()) == stop_after) *stop = true;
        return {};
      });
  return c;
}

TEST(ConsumeFramesTest, EndingsOfAReply) {
  std::string two = Encode(kFlagData, "a") + Encode(kFlagData, "b");
  struct Case {
    const char* name;
    std::string body;
    int stop_after, fail_at;
    std::string want;
    size_t seen;
  } cases[] = {
      {"trailer 0 after messages", two + EncodeTrailer(0, ""), 0, 0, "", 2},
      {"trailer 0 before any message", EncodeTrailer(0, ""), 0, 0, "", 0},
      {"end after a message, no trailer", two, 0, 0, "", 2},
      {"empty body", "", 0, 0, "Service API response ended without gRPC status", 0},
      {"failing trailer after messages", two + EncodeTrailer(14, "x"), 0, 0, "gRPC status 14: x",
       2},
      {"stop at first", two + "garbage", 1, 0, "", 1},
      {"consumer fails on second", two + EncodeTrailer(0, ""), 0, 2, "consumer failed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Consumed got = Consume(c.body, c.stop_after, c.fail_at);
    EXPECT_EQ(c.want, got.err.ToString());
    EXPECT_EQ(c.seen, got.seen.size());
  }
}

TEST(ConsumeFramesTest, ContextErrorWins) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The read fails because the context ended; the context's error is returned.
  FrameReader r([&cancel](std::string*, bool*) {
    cancel();
    return base::Error::New("read: use of closed connection");
  });
  base::Error e = ConsumeFrames(ctx, r, [](std::string, bool*) { return base::Error(); });
  EXPECT_TRUE(e.Is(base::CanceledError()));
  EXPECT_EQ("context canceled", e.ToString());
}

}  // namespace
}  // namespace serviceapi::frame
