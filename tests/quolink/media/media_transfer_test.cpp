// Media upload and download through the real client against the simulator's media endpoint.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media_fixture.h"
#include "quolink/events/errors.h"

namespace quolink::testing {
namespace {

using Formats = conversations::MediaFormats;

// Sealed length of n plaintext bytes in the chunked format.
std::size_t SealedSize(std::size_t n) { return 2 + n + (n + 32739) / 32740 * 28; }

class MediaRoundTripTest : public MediaTest, public ::testing::WithParamInterface<std::size_t> {};

// Takes one file through upload, the simulator's store and download. For 1 byte SealedSize gives
// 31, for 32740 it gives 32770, and for 32741 it gives 32799, because the one extra byte opens a
// second chunk with its own 28 bytes of overhead.
TEST_P(MediaRoundTripTest, UploadedFileComesBackWhole) {
  const std::size_t size = GetParam();
  base::Bytes data = RandomData(size, static_cast<std::uint32_t>(size));

  auto content = client_->UploadMedia(bg_, data, "photo.png", "image/png");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->format(), conversations::IMAGE_PNG);
  EXPECT_EQ(content->medianame(), "photo.png");
  EXPECT_EQ(content->mimetype(), "image/png");
  EXPECT_EQ(content->size(), static_cast<std::int64_t>(size));
  EXPECT_EQ(content->decryptionkey().size(), 32u);
  EXPECT_FALSE(content->has_dimensions());
  EXPECT_TRUE(content->thumbnailmediaid().empty());
  nlohmann::json stored;
  // The store is searched by media id. Without a match `stored` stays null, and the is_object
  // check below stops the test before the fields are read.
  for (const auto& entry : sim_->Get("/media/stored")) {
    if (entry["media_id"] == content->mediaid()) stored = entry;
  }
  ASSERT_TRUE(stored.is_object()) << "the simulator stored nothing under " << content->mediaid();
  EXPECT_EQ(stored["size"].get<std::size_t>(), SealedSize(size));
  EXPECT_EQ(stored["content_type"], "image/png");

  auto stream = client_->DownloadMedia(bg_, content->mediaid(), KeyOf(content->decryptionkey()));
  ASSERT_TRUE(stream) << stream.error().message();
  // The buffer is smaller than a 32740-byte chunk, so a full chunk has to be handed out over
  // several reads.
  auto got = ReadToEnd(**stream, 10000);
  ASSERT_FALSE(got.error) << got.error->message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print up to 20 MiB of binary data.
  EXPECT_TRUE(got.data == AsString(data)) << "plaintext differs, " << got.data.size() << " bytes read";
  EXPECT_TRUE((*stream)->Close());

  // Control calls such as the one to /media/stored are not part of this count, only what the
  // client sent.
  EXPECT_EQ(RequestCount(), 3u) << "start, finalize, download; nothing retried or repeated";
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

// One byte, one full chunk marked last, one byte over a chunk, and 20 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, MediaRoundTripTest, ::testing::Values(1, 32740, 32741, 20 * 1024 * 1024));

TEST_F(MediaTest, GoogleAccountSessionSendsItsNetworkAndNoCookies) {
  // SetUp has already provisioned a session; this second call provisions again, now as a Google
  // account with cookies, before anything is sent.
  Provision({{"kind", "google"}, {"cookies", {{"SAPISID", "s"}, {"SID", "t"}}}});
  base::Bytes data = RandomData(5000);
  auto content = client_->UploadMedia(bg_, data, "a.txt", "text/plain");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->format(), conversations::APP_TXT);
  auto stream = client_->DownloadMedia(bg_, content->mediaid(), KeyOf(content->decryptionkey()));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(ReadToEnd(**stream).data, AsString(data));
  // The simulator checks network "GDitto" and the absence of cookies and authorization.
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests are kept in the order they came, so the first one is the start of the upload, and its
  // decoded body carries the network name.
  EXPECT_EQ(requests[0]["decoded"]["authData"]["network"], "GDitto");
}

// Calls the start and finalize steps directly instead of through UploadMedia, so that the fields
// each step returns can be checked.
TEST_F(MediaTest, FinalizeAnswerInBase64OrBinaryGivesTheSameUpload) {
  for (std::string form : {"base64", "raw"}) {
    SCOPED_TRACE(form);
    sim_->Post("/media/mode", {{"finalize_form", form}});
    // The explicit length of 9 is needed because the data begins with a zero byte; built from the
    // literal alone, the string would be empty.
    auto start = client_->StartUploadMedia(bg_, std::string("\x00\x0f sealed", 9), "application/pdf");
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->ChunkGranularity, 262144);
    EXPECT_EQ(start->UploadStatus, "active");
    EXPECT_FALSE(start->UploadID.empty());
    EXPECT_NE(start->UploadURL.find(start->UploadID), std::string::npos);
    auto upload = client_->FinalizeUploadMedia(bg_, *start);
    ASSERT_TRUE(upload) << upload.error().message();
    bool found = false;
    // `found ||` keeps an earlier match when later entries have other ids.
    for (const auto& entry : sim_->Get("/media/stored")) found = found || entry["media_id"] == upload->MediaID;
    EXPECT_TRUE(found) << upload->MediaID;
    EXPECT_GT(upload->MediaNumber, 0);
  }
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(MediaTest, FinalizeAnswerWithoutMediaFails) {
  sim_->Post("/media/mode", {{"finalize_without_media", true}});
  auto content = client_->UploadMedia(bg_, RandomData(10), "x.bin", "application/octet-stream");
  ASSERT_FALSE(content);
  // UploadMedia puts "failed to finalize upload: " in front of the error of the finalize step. A
  // direct FinalizeUploadMedia call returns its error without that prefix.
  EXPECT_EQ(content.error().message(), "failed to finalize upload: upload response has no media");
}

TEST_F(MediaTest, MissingOrNonNumericChunkGranularityFailsTheStart) {
  // "12x" begins with a valid number and must still fail, so the parser may not stop at the first
  // character that is not a digit.
  for (nlohmann::json granularity :
       {nlohmann::json(), nlohmann::json("abc"), nlohmann::json("12x"), nlohmann::json("")}) {
    SCOPED_TRACE(granularity.dump());
    sim_->Post("/media/mode", {{"granularity", granularity}});
    auto content = client_->UploadMedia(bg_, RandomData(10), "x.png", "image/png");
    ASSERT_FALSE(content);
    EXPECT_TRUE(content.error().message().starts_with("failed to start upload: failed to parse chunk granularity: "))
        << content.error().message();
  }
  // No finalize was ever sent.
  for (const auto& req : sim_->Requests()) EXPECT_EQ(req["method"], "POST");
  // One start for each of the four values. The loop never resets the simulator, so the requests
  // add up.
  EXPECT_EQ(RequestCount(), 4u);
}

TEST_F(MediaTest, ShortKeyIsRefusedBeforeAnyRequest) {
  // The key has 16 bytes where 32 are required. The length is checked before the media id is used
  // for anything, so an id that does not exist does no harm here.
  auto stream = client_->DownloadMedia(bg_, "whatever", base::Bytes(16, 1));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "unsupported AES key length (got=16 expected=32)");
  EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(MediaTest, ServerErrorsAreNotRetried) {
  // A 503 on the start ends the upload at once.
  sim_->Fault({{"path", "/upload"}, {"status", 503}, {"count", -1}});
  auto content = client_->UploadMedia(bg_, RandomData(100), "x.png", "image/png");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message(), "failed to start upload: http 503 while starting media upload");
  // The typed error must still be found beneath the "failed to start upload: " text, since callers
  // read the status code from it.
  const auto* http = content.error().As<events::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Action, "starting media upload");
  EXPECT_EQ(http->Resp.StatusCode, 503);
  EXPECT_EQ(RequestCount(), 1u) << "the start was sent again";
  // A retry that waits for its delay would not show in the request count yet, but it would hold a
  // timer on the test clock.
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "something waits to retry";

  // A 503 on the finalize too.
  sim_->Post("/reset");
  // /reset has removed the fault, so this start succeeds. The fault is set again only afterwards,
  // because the finalize goes to the same /upload path and only that step should fail.
  auto start = client_->StartUploadMedia(bg_, std::string("\x00\x0f", 2), "image/png");
  ASSERT_TRUE(start) << start.error().message();
  sim_->Fault({{"path", "/upload"}, {"status", 503}, {"count", -1}});
  auto upload = client_->FinalizeUploadMedia(bg_, *start);
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().message(), "http 503 while finalizing media upload");
  http = upload.error().As<events::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Action, "finalizing media upload");
  // The count began anew with /reset: one start and one finalize.
  EXPECT_EQ(RequestCount(), 2u) << "the finalize was sent again";
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(MediaTest, DownloadStatusDecidesBetweenErrorAndStream) {
  // 40000 bytes make two chunks, one full and one of 7260 bytes, so the download that succeeds
  // below also crosses a chunk boundary.
  base::Bytes data = RandomData(40000);
  auto content = client_->UploadMedia(bg_, data, "x.jpg", "image/jpeg");
  ASSERT_TRUE(content) << content.error().message();
  const base::Bytes key = KeyOf(content->decryptionkey());

  // A status that means failure is reported by DownloadMedia itself, so the caller never gets a
  // stream over an error page.
  auto missing = client_->DownloadMedia(bg_, "no-such-media", key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "http 404 while downloading media");
  const auto* http = missing.error().As<events::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Resp.StatusCode, 404);

  // 206 counts as success just like 200. The simulator still sends the whole body, so the
  // plaintext must be complete.
  sim_->Post("/media/mode", {{"download_status", 206}});
  auto partial = client_->DownloadMedia(bg_, content->mediaid(), key);
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(ReadToEnd(**partial).data, AsString(data));
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(MediaTest, EncodedLookingBodyIsHandedOverAsReceived) {
  base::Bytes data = RandomData(70000);
  auto content = client_->UploadMedia(bg_, data, "x.jpg", "image/jpeg");
  ASSERT_TRUE(content) << content.error().message();
  // The service's bytes are never decoded on our side, whatever encoding the answer names.
  sim_->Post("/media/mode", {{"content_encoding", "gzip"}});
  // The sealed body is not gzip data, so an HTTP layer that acted on the header would fail or pass
  // on other bytes, and decryption would not give the file back.
  auto stream = client_->DownloadMedia(bg_, content->mediaid(), KeyOf(content->decryptionkey()));
  ASSERT_TRUE(stream) << stream.error().message();
  auto got = ReadToEnd(**stream);
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.data, AsString(data));
}

// A damaged body is an error while reading, never a short or altered file.
TEST_F(MediaTest, CutOrTamperedBodyFailsWhileReading) {
  // Gives 98220 bytes of plaintext and a sealed body of 2 + 3 * 32768 = 98306 bytes.
  base::Bytes data = RandomData(3 * 32740);  // three full chunks
  auto content = client_->UploadMedia(bg_, data, "x.bin", "application/zip");
  ASSERT_TRUE(content) << content.error().message();
  const base::Bytes key = KeyOf(content->decryptionkey());
  // The body is a 2-byte header followed by chunks of 32768 bytes, each holding 32740 bytes of
  // plaintext and 28 of nonce and tag. Chunk n therefore starts at 2 + (n - 1) * 32768, which is
  // 32770 for the second.
  constexpr std::int64_t kChunk2 = 2 + 32768;  // offset of the second chunk in the body
  struct Case {
    std::string name;
    nlohmann::json mode;
    std::string errorPrefix;
    // Either zero or a multiple of 32740, because a chunk's plaintext is handed out only after the
    // whole chunk has been authenticated.
    std::size_t deliveredBefore;  // plaintext handed out before the error
  };
  // In the last row the altered offset is 98305, the final byte of the body, which lies in the tag
  // of chunk 3; two chunks are good by then. The empty prefix of the header case matches any error
  // text.
  const Case cases[] = {
      {"cut mid-chunk", {{"cut_at", kChunk2 + 100}}, "failed to read chunk #2: ", 32740},
      // The first chunk is known to be complete only once a byte after it arrived.
      {"cut at a chunk boundary", {{"cut_at", kChunk2}}, "failed to read chunk #1: ", 0},
      {"cut in the header", {{"cut_at", 1}}, "", 0},
      {"byte altered in chunk 2", {{"flip_at", kChunk2 + 500}}, "failed to decrypt chunk #2: ", 32740},
      {"nonce altered in chunk 1", {{"flip_at", 3}}, "failed to decrypt chunk #1: ", 0},
      {"tag altered in the last chunk", {{"flip_at", 2 + 3 * 32768 - 1}}, "failed to decrypt chunk #3: ", 2 * 32740},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each post has to replace the mode before it: a cut_at left over from an earlier row would
    // end the later flip cases too soon.
    sim_->Post("/media/mode", c.mode);
    auto stream = client_->DownloadMedia(bg_, content->mediaid(), key);
    if (!stream) {
      // A body that broke off before the headers were handed over (a short body can arrive with them)
      // fails the request itself: an error too, never a file.
      EXPECT_TRUE(stream.error().message().starts_with("failed to send request: ")) << stream.error().message();
      continue;
    }
    // Small reads spread each good chunk over many calls, so the error must wait until all of that
    // chunk's plaintext has been handed out.
    auto got = ReadToEnd(**stream, 1000);
    ASSERT_TRUE(got.error) << "a damaged body read as complete";
    EXPECT_TRUE(got.error->message().starts_with(c.errorPrefix)) << got.error->message();
    EXPECT_EQ(got.data.size(), c.deliveredBefore);
    // What came before the error must equal the start of the file, byte for byte; the right length
    // alone would not show that.
    EXPECT_TRUE(got.data == AsString(data).substr(0, got.data.size())) << "unauthenticated bytes handed out";
    // Reading again repeats the failure instead of skipping ahead.
    std::uint8_t byte;
    EXPECT_FALSE((*stream)->Read(std::span<std::uint8_t>(&byte, 1)));
  }
}

// Reads a body the simulator produced and sealed itself, so the download is checked without
// relying on the client's own upload code.
TEST_F(MediaTest, GeneratedBodyStreamsItsPattern) {
  constexpr std::size_t kSize = 1000000;
  auto generated = sim_->Post("/media/generate", {{"size", kSize}});
  auto key = base::Base64Decode(generated["key_b64"].get<std::string>());
  ASSERT_TRUE(key);
  auto stream = client_->DownloadMedia(bg_, generated["media_id"], *key);
  ASSERT_TRUE(stream) << stream.error().message();
  auto got = ReadToEnd(**stream, 65536);
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.data.size(), kSize);
  for (std::size_t i = 0; i < kSize; ++i) {
    // The pattern repeats every 251 bytes, which does not divide the chunk size: the second chunk
    // starts at 32740 % 251 = 110. A lost or repeated chunk therefore shifts the values and is
    // noticed. The cast is needed because char may be signed, which would make values from 128 up
    // negative.
    if (static_cast<std::uint8_t>(got.data[i]) != i % 251) FAIL() << "byte " << i << " differs";
  }
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(MediaTest, CancelledTokenStopsADownloadMidway) {
  // Large enough for 153 chunks, so much of the file is still unread when the token is cancelled.
  auto generated = sim_->Post("/media/generate", {{"size", 5000000}});
  auto key = base::Base64Decode(generated["key_b64"].get<std::string>());
  ASSERT_TRUE(key);
  auto [ctx, cancel] = base::WithCancel(bg_);
  // The token given here governs the reads of the stream as well as the request, which is why
  // cancelling it later must stop the stream.
  auto stream = client_->DownloadMedia(ctx, generated["media_id"], *key);
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::uint8_t> buf(1000);
  // One successful read first shows that the stream was working, so the later error comes from the
  // cancellation.
  ASSERT_TRUE((*stream)->Read(buf));
  cancel();
  // Plaintext already received may still come out before the error, so the test does not fix how
  // many bytes that is.
  auto got = ReadToEnd(**stream, 65536);
  ASSERT_TRUE(got.error) << "read to the end after cancellation";
  EXPECT_TRUE(got.error->Is(base::ErrCanceled)) << got.error->message();
}

}  // namespace
}  // namespace quolink::testing
