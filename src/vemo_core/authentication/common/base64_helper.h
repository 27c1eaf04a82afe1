// Pieces of the base64 helpers that the encryption of stored secrets shares.
#pragma once

#include "native/base64url.h"
#include "runtime/py.h"

#include <cstddef>
#include <memory>

namespace vemo::authentication {

// Scratch bytes for one decode: on the stack for the short texts that keys
// and secrets are, on the heap beyond that.
class ScratchBuffer {
  public:
    explicit ScratchBuffer(size_t n) {
        if (n > sizeof(stack_)) {
            heap_ = std::make_unique<unsigned char[]>(n);
            data_ = heap_.get();
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    unsigned char* data() { return data_; }

  private:
    unsigned char stack_[512];
    std::unique_ptr<unsigned char[]> heap_;
    unsigned char* data_ = stack_;
};

// Raises binascii.Error worded as the interpreter's own decoder words it, for
// a decoder whose status is not Ok.
[[noreturn]] void raise_base64_error(const native::LenientBase64Decoder& decoder);

}  // namespace vemo::authentication
