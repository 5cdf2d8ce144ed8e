// The cursor assembler as the network client's cursor sink. Kept apart from the
// other adapters so that code driving a network client without a window (the
// loopback tests, the fuzzer) can use the real assembler without the pipeline.
#pragma once

#include "media/cursor/cursor_assembler.h"
#include "session/net/media_sinks.h"

// Each screen assembles its host cursor shapes on its network thread.
class CursorAssemblerSink : public CursorSink {
 public:
  bool add(const tesk_cursor_shape &shape, const uint8_t *data, size_t len, CursorImage *out) override {
    return assembler_.add(shape, data, len, out);
  }
  void reset() override { assembler_.reset(); }
  bool is_complete(uint32_t shape_id) const override { return assembler_.is_complete(shape_id); }
  void forget(uint32_t shape_id) override { assembler_.forget(shape_id); }

 private:
  CursorAssembler assembler_;
};

