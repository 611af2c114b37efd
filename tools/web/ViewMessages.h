// The messages of the browser view's WebSocket, protocol "kestro-view.1".
//
// From the server: descriptions, status and command replies as JSON text
// messages ({"type": ...}), and frames as binary messages in the layout
// below, little-endian, which view.js reads with a DataView:
//
//   header, 32 bytes
//     0 u8 kind (1: frame)   1 u8 layout (1)   2 u16 frame flags
//     4 i32 frame number     8 f64 timestamp (s)
//    16 f32 latency (s; NaN when unknown)
//    20 u16 rigid bodies R   22 u16 labeled markers L   24 u16 unlabeled markers U
//    26 u16 skeletons S      28 u16 force plates P      30 u16 0
//   R x 40: i32 id, f32 x y z, f32 qx qy qz qw, f32 mean error, u16 flags, u16 0
//   L x 20: i32 id, f32 x y z, u16 flags, u16 0
//   U x 12: f32 x y z
//   S x (8 + B x 32): i32 id, u32 bones B, then per bone i32 id, f32 x y z qx qy qz qw
//   P x (8 + C x 4): i32 id, u32 channels C, then the last sample of each channel
//                    (f32; NaN when the channel carried none this frame)
//
// From the page: the text "ready" (it has drawn the last frame and takes the
// next) and, when the server allows commands, "command " and the text of one
// host command. Anything else closes the connection.
#pragma once

#include <string>

#include "KestroLib.h"

namespace kestro_web {

constexpr const char* kProtocol = "kestro-view.1";
constexpr unsigned char kFrameKind = 1;
constexpr unsigned char kFrameLayout = 1;
constexpr size_t kFrameHeaderBytes = 32;

// The frame as one binary message; `latency` in seconds (NaN when unknown).
std::string EncodeFrame(const sFrameOfMocapData& frame, double latency);

// The host and its models as a "description" message. `descriptions` may be
// null (the host sent none). `sequence` grows with each new description, so
// the page can tell a new one from a repeat.
std::string DescriptionJson(const sServerDescription& server, const sDataDescriptions* descriptions, unsigned sequence,
                            bool commandsAllowed);

// The stream's health for the side panel, as a "status" message.
std::string StatusJson(const sKestroStreamStats& health, double framesPerSecond, double latency);

// The answer to a command from the page, as a "reply" message.
std::string ReplyJson(const std::string& command, bool ok, const std::string& text);

}  // namespace kestro_web
