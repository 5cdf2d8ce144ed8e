// Clipboard pictures as PNG: encoding, decoding within the image allocation
// limit, shrinking to the 16 MiB item limit and the opaque copy other
// applications paste. Pure functions on QImage; any thread.
#pragma once

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Largest picture taken from or put on the clipboard, in pixels.
inline constexpr uint64_t kClipImageMaxPixels = 268435456;
// Largest picture read from the local clipboard: a PNG of kClipImageMaxPixels
// is hardly larger than its four bytes a pixel.
inline constexpr size_t kClipReadMaxBytes = kClipImageMaxPixels * 4;
// Largest PNG item (the transfer engine's limit for kind 2).
inline constexpr size_t kClipPngMaxBytes = 16777216;

using ClipLog = std::function<void(const char *line)>;

// Encodes a picture as PNG (32-bit with alpha). False on any failure.
bool encode_png(const QImage &picture, std::vector<uint8_t> *out);

// Decodes the first frame of any image format Qt reads into 32-bit ARGB. False
// when it does not decode, is empty, exceeds kClipImageMaxPixels or would need
// more memory than Qt's image allocation limit (a small file can declare a
// gigabyte of pixels).
bool decode_png(const uint8_t *data, size_t len, QImage *out);

// Shrinks the PNG in png to at most kClipPngMaxBytes: unchanged when it
// already fits; otherwise source (or, when null, the decoded PNG) is scaled
// down smoothly in rounds until it fits. Every round is logged. False (logged)
// when the PNG does not decode or a round fails.
bool png_for_sending(std::vector<uint8_t> *png, const QImage *source, const ClipLog &log);

// The picture composited over white with every alpha 255: what applications
// that ignore alpha should paste.
QImage composite_over_white(const QImage &picture);
