// SPDX-License-Identifier: MIT
// The reader of kept list copies over arbitrary entry files.
//
// An entry is read back from disk as untrusted input. Checked: decoding never fails but with a
// reason; an entry that decodes is in its one spelling, so encoding what was decoded gives the
// input byte for byte; and the input split at its first three NUL bytes into a URL, two
// validators and a body encodes to an entry that decodes back to exactly those fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "list_copies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const rpzgen::DecodedListCopy decoded = rpzgen::decodeListCopy(input);
  if (!decoded.copy && decoded.error.empty())
    rpzgen::fuzz::fail("decodeListCopy: refused without a reason", input);
  if (decoded.copy) {
    if (decoded.copy->body.data() < input.data() ||
        decoded.copy->body.data() + decoded.copy->body.size() != input.data() + input.size())
      rpzgen::fuzz::fail("decodeListCopy: the body is not the end of the entry", input);
    const std::optional<std::string> head = rpzgen::encodeListCopyHead(*decoded.copy);
    if (!head || *head + std::string(decoded.copy->body) != input)
      rpzgen::fuzz::fail("decodeListCopy: an entry in another spelling was taken", input);
  }

  const std::vector<std::string_view> parts = rpzgen::fuzz::splitOn(input, '\0');
  if (parts.size() < 4) return 0;
  rpzgen::ListCopy copy;
  copy.url = std::string(parts[0]);
  copy.validators = {std::string(parts[1]), std::string(parts[2])};
  copy.confirmedAt = static_cast<std::int64_t>(size) * 86400;
  copy.names = parts[1].size() * 1000 + parts[2].size();
  copy.body = input.substr(parts[0].size() + parts[1].size() + parts[2].size() + 3);
  const std::optional<std::string> head = rpzgen::encodeListCopyHead(copy);
  if (!head) return 0;  // a field holds a line break or a carriage return
  const std::string entry = *head + std::string(copy.body);
  const rpzgen::DecodedListCopy back = rpzgen::decodeListCopy(entry);
  if (!back.copy || back.copy->url != copy.url || back.copy->validators != copy.validators ||
      back.copy->confirmedAt != copy.confirmedAt || back.copy->names != copy.names ||
      back.copy->body != copy.body)
    rpzgen::fuzz::fail("encodeListCopyHead: an entry does not decode back", input, back.error);
  return 0;
}
