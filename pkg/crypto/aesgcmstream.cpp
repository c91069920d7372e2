// The streaming reader of the chunked media format.
#include "crypto/aesgcmstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "crypto/aesgcm_chunk.h"

namespace quolink::crypto {

AESGCMDecryptStream::AESGCMDecryptStream(std::shared_ptr<const AESGCMHelper> crypto, std::unique_ptr<ByteSource> source)
    : crypto_(std::move(crypto)), source_(std::move(source)) {}

AESGCMDecryptStream::~AESGCMDecryptStream() = default;

base::Error AESGCMDecryptStream::fail(base::Error err) {
  failed_ = err;
  unread_ = {};
  return err;
}

base::Status AESGCMDecryptStream::initStream() {
  if (!buf_.empty()) return base::Ok();
  std::uint8_t header[3];
  if (auto st = ReadFull(*source_, header); !st) return base::Fail(fail(st.error()));
  if (header[0] != 0) {
    return base::Fail(fail(
        base::Error::New(fmt::format("invalid first-byte header signature (got={:o}, expected={:o})", header[0], 0))));
  }
  const std::uint64_t size = header[1] >= 64 ? 0 : std::uint64_t{1} << header[1];
  if (size > kMaxMediaChunkSize) {
    return base::Fail(fail(base::Error::New(fmt::format("chunk size too large ({} > {})", size, kMaxMediaChunkSize))));
  }
  chunk_size_ = static_cast<std::size_t>(size);
  buf_.assign(chunk_size_ + 1, 0);
  buf_[chunk_size_] = header[2];
  cipher_ = std::make_unique<detail::GCMChunkCipher>(crypto_->key_, /*encrypt=*/false);
  return base::Ok();
}

base::Result<std::span<std::uint8_t>> AESGCMDecryptStream::readChunk() {
  if (auto st = initStream(); !st) return base::Fail(st.error());
  buf_[0] = buf_[chunk_size_];
  // Fill positions 1..chunk_size; a full buffer means another byte followed, so this chunk is not the last.
  std::size_t n = 0;
  bool ended = false;
  while (n < chunk_size_) {
    auto got = source_->Read(std::span<std::uint8_t>(buf_).subspan(1 + n, chunk_size_ - n));
    // A body cut short (fewer bytes than announced) ends the stream like a clean end: the chunk is then
    // opened as the last one, and its tag decides.
    if (!got && got.error().Is(ErrUnexpectedEndOfStream)) got = 0;
    if (!got) {
      return base::Fail(
          fail(base::Error::Wrap(fmt::format("failed to read chunk #{}", chunk_index_ + 1), got.error())));
    }
    if (*got == 0) {
      ended = true;
      break;
    }
    n += *got;
  }
  std::span<std::uint8_t> chunk;
  bool last = false;
  if (!ended) {
    chunk = std::span<std::uint8_t>(buf_).first(chunk_size_);
  } else if (n > 0) {
    chunk = std::span<std::uint8_t>(buf_).first(n + 1);
    last = true;
  } else {
    return base::Fail(
        fail(base::Error::Wrap(fmt::format("failed to read chunk #{}", chunk_index_ + 1), ErrEndOfStream)));
  }
  auto plain = cipher_->decryptChunk(chunk, detail::MakeChunkAAD(chunk_index_, last));
  if (!plain) {
    return base::Fail(
        fail(base::Error::Wrap(fmt::format("failed to decrypt chunk #{}", chunk_index_ + 1), plain.error())));
  }
  if (last) done_ = true;
  ++chunk_index_;
  return *plain;
}

base::Result<std::size_t> AESGCMDecryptStream::Read(std::span<std::uint8_t> dst) {
  if (failed_) return base::Fail(*failed_);
  if (dst.empty()) return 0;
  // A chunk with no plaintext never comes from our writer but authenticates fine; skip over it rather
  // than returning 0, which would mean the end of the stream.
  while (unread_.empty()) {
    if (done_) return 0;
    auto plain = readChunk();
    if (!plain) return base::Fail(plain.error());
    unread_ = *plain;
  }
  const std::size_t n = std::min(dst.size(), unread_.size());
  std::memcpy(dst.data(), unread_.data(), n);
  unread_ = unread_.subspan(n);
  return n;
}

base::Result<std::uint64_t> AESGCMDecryptStream::WriteTo(ByteSink& sink) {
  if (failed_) return base::Fail(*failed_);
  std::uint64_t total = 0;
  if (!unread_.empty()) {
    auto wrote = sink.Write(unread_);
    if (wrote && *wrote != unread_.size()) wrote = base::Fail(ErrShortWrite);
    if (!wrote) return base::Fail(fail(base::Error::Wrap("failed to write existing unread data", wrote.error())));
    total += *wrote;
    unread_ = {};
  }
  while (!done_) {
    auto plain = readChunk();
    if (!plain) return base::Fail(plain.error());
    if (plain->empty()) continue;
    auto wrote = sink.Write(*plain);
    if (wrote && *wrote != plain->size()) wrote = base::Fail(ErrShortWrite);
    if (!wrote) {
      return base::Fail(fail(base::Error::Wrap(fmt::format("failed to write chunk #{}", chunk_index_), wrote.error())));
    }
    total += *wrote;
  }
  return total;
}

base::Status AESGCMDecryptStream::Close() { return source_->Close(); }

}  // namespace quolink::crypto
