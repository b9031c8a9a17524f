/*
 * Builds the inputs the update tests need: gzip tar packages assembled in memory with libarchive,
 * base64 conversions through libsodium, and minisign keys and signatures made by running the
 * minisign program. make_tar_gz takes Entry lists such as the ones bundle_entries produces. sign
 * writes the content into a sandbox, signs it with a Key and returns the base64 of the signature
 * file, which is the form the manifest carries. Failures are recorded as non-fatal gtest
 * expectations, so a helper still returns a value after one.
 */
#pragma once

// What the update tests build: gzip-compressed tar packages with any kind of entry (libarchive),
// minisign keys and signatures made with the minisign command, and the base64 forms the updater's
// settings and the manifest carry.

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/tests/sandbox.hpp"
#include "support/process.hpp"

namespace corvalin::update::testing {

namespace fs = std::filesystem;
using config::testing::Sandbox;

// One archive entry. content counts only for File, and target only for Link and HardLink.
struct Entry {
  enum class Kind { File, Folder, Link, HardLink, Fifo, Device };
  std::string path;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes
  std::string target;   // a link's target
};

inline std::string make_tar_gz(const std::vector<Entry>& entries) {
  // A fixed 64 MiB output buffer (64 << 20 = 67,108,864 bytes); used receives how many bytes the
  // archive wrote into it.
  std::vector<char> buffer(std::size_t{64} << 20);
  std::size_t used = 0;
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  archive_write_open_memory(out, buffer.data(), buffer.size(), &used);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    // Every entry gets mode 0777 and owner 0, whatever its kind.
    archive_entry_set_perm(entry, 0777);
    archive_entry_set_uid(entry, 0);
    switch (item.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case Entry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.target.c_str());
        break;
      case Entry::Kind::HardLink:
        // A hard link is written as a regular entry that names target, with no size set and no
        // data written.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.target.c_str());
        break;
      case Entry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case Entry::Kind::Device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        // A character device with major number 1 and minor number 3.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    EXPECT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
    // Only File entries write data, and the size set above must equal the number of bytes written
    // here.
    if (item.kind == Entry::Kind::File) archive_write_data(out, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream, so used is read only after close and free.
  archive_write_close(out);
  archive_write_free(out);
  return std::string(buffer.data(), used);
}

// A bundle folder `top` with its program and its version.
inline std::vector<Entry> bundle_entries(const std::string& top, const std::string& version,
                                         const std::string& program = "#!/bin/sh\necho new\n") {
  // The version file ends in a newline, e.g. "0.3.0\n" for version 0.3.0.
  return {{top, Entry::Kind::Folder}, {top + "/corvalin", Entry::Kind::File, program}, {top + "/version", Entry::Kind::File, version + "\n"}};
}

inline std::string to_base64(std::string_view bytes) {
  // The encoded length includes a terminating zero: 3 bytes give 4 characters plus 1, and pop_back
  // then removes the zero.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

inline std::string from_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  // With no characters to ignore, the whole text must be base64, so a newline or a space fails the
  // expectation. The buffer is as long as the text, more than any decoding needs, and is then cut
  // to the decoded length.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(length);
  return bytes;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  // A view over text's bytes, valid only while text lives and stays unchanged.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Key {
  fs::path secret;
  fs::path pub;
  std::string pubkey() const { return to_base64(Sandbox::read(pub)); }  // as the settings carry it
};

// The key checked in for the tests.
inline Key test_key() { return {fs::path(TEST_KEYS) / "test.key", fs::path(TEST_KEYS) / "test.pub"}; }

// A new key pair in `folder`.
inline Key new_key(const fs::path& folder) {
  Key key{folder / "other.key", folder / "other.pub"};
  // -G makes a key pair without a password (-W), and -f overwrites other.pub and other.key left by
  // an earlier call in the same folder.
  auto made = support::run({MINISIGN_PROGRAM, {"-G", "-W", "-f", "-p", key.pub.string(), "-s", key.secret.string()}, {}},
                           std::chrono::seconds(30));
  EXPECT_TRUE(made && made->status.success());
  return key;
}

// The manifest's form of `content`'s signature by `key` (prehashed, or the legacy form).
inline std::string sign(const Key& key, const Sandbox& sandbox, const std::string& content, bool legacy = false) {
  // Each call writes to the same two sandbox files, replacing what the previous call wrote.
  const auto file = sandbox.write("to-sign.bin", content);
  const auto signature = sandbox.root() / "to-sign.minisig";
  std::vector<std::string> arguments = {"-S", "-s", key.secret.string(), "-m", file.string(), "-x", signature.string(),
                                        "-t", "release package"};
  // -l asks minisign for the legacy signature form instead of the prehashed one; the trusted
  // comment is always "release package".
  if (legacy) arguments.push_back("-l");
  auto signed_ = support::run({MINISIGN_PROGRAM, arguments, {}}, std::chrono::seconds(30));
  EXPECT_TRUE(signed_ && signed_->status.success()) << (signed_ ? signed_->stderr_bytes : signed_.error());
  return to_base64(Sandbox::read(signature));
}

}  // namespace corvalin::update::testing
