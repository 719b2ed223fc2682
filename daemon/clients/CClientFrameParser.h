#pragma once

#include <cstddef>
#include <cstdint>

#include "ICommandCallback.h"
#include "types.h"

namespace ArdoTethra {

// Cuts a client byte stream into frames and hands each decoded body to its
// owner. Garbage before a sync is skipped; a frame waits until its whole
// body has arrived.
class CClientFrameParser {
  public:
    explicit CClientFrameParser(ICommandCallback& owner) : owner(owner) {}

    void feed(const uint8_t* bytes, std::size_t count);
    void feed(const ByteVector& bytes) { feed(bytes.data(), bytes.size()); }

    // Bytes received and not yet consumed.
    std::size_t buffered() const { return buffer.size(); }

  private:
    ICommandCallback& owner;
    ByteVector buffer;
};

}  // namespace ArdoTethra
