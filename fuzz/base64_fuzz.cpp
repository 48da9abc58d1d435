// Base64 of the driver's "bytes" payloads and of sent credentials: any text
// either decodes or is refused; whatever decodes encodes back to the same
// text but for the unused low bits of a padded last group; every byte string
// survives encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const std::string_view input = fuzz::as_text(data, size);

  const std::string encoded = encode_base64(input);
  VELLORAN_FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, "encoded length");
  const auto back = decode_base64_strict(encoded);
  VELLORAN_FUZZ_CHECK(back && *back == input, "encode then decode gives the bytes back");

  if (const auto decoded = decode_base64_strict(input)) {
    VELLORAN_FUZZ_CHECK(decoded->size() * 4 <= size * 3, "decoded length");
    const std::string again = encode_base64(*decoded);
    VELLORAN_FUZZ_CHECK(again.size() == size, "re-encoded length");
    // Only the character before the padding may differ (its unused bits).
    const std::size_t pad = input.ends_with("==") ? 2 : input.ends_with('=') ? 1 : 0;
    const std::size_t same = pad == 0 ? size : size - pad - 1;
    VELLORAN_FUZZ_CHECK(again.compare(0, same, input, 0, same) == 0, "re-encoded text");
    VELLORAN_FUZZ_CHECK(again.compare(size - pad, pad, input, size - pad, pad) == 0, "re-encoded padding");
    VELLORAN_FUZZ_CHECK(decode_base64_strict(again) == decoded, "canonical form decodes the same");
  }
  return 0;
}
