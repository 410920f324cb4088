// The plug-in state the host saves with its project: a stored format, so the
// layout is pinned by static_asserts. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"

#pragma pack(push, 1)

// The instance's record together with the gain offsets the low and high band
// parameters are relative to.
struct EngineStateBlock
{
    EngineParams record;
    uint8_t reserved2048[1000];
    float lowGainOffsets[4];   // by band type 0..3
    float highGainOffsets[4];
    uint8_t reserved3080[968];
};

struct ProcessorStateBlob
{
    float engineBlockSize;     // 4048.0 as written
    uint8_t reserved4[28];
    int32_t profileSlot;       // record index in the settings file, -1 none
    int32_t builtInProfileIndex;  // 0..19, -1 none
    char profilePath[512];     // UTF-8, zero-terminated
    EngineStateBlock engine;
    int32_t version;
};

#pragma pack(pop)

static_assert (sizeof (EngineStateBlock) == 4048, "EngineStateBlock is 4048 bytes");
static_assert (sizeof (EngineStateBlock) == kStateScratchBytes, "the block is assembled in the handle's scratch area");
static_assert (offsetof (EngineStateBlock, lowGainOffsets) == 3048, "low offsets");
static_assert (offsetof (EngineStateBlock, highGainOffsets) == 3064, "high offsets");
static_assert (sizeof (ProcessorStateBlob) == 4604, "ProcessorStateBlob is 4604 bytes");
static_assert (offsetof (ProcessorStateBlob, profileSlot) == 32, "profile slot");
static_assert (offsetof (ProcessorStateBlob, builtInProfileIndex) == 36, "built-in index");
static_assert (offsetof (ProcessorStateBlob, profilePath) == 40, "profile path");
static_assert (offsetof (ProcessorStateBlob, engine) == 552, "engine block");
static_assert (offsetof (ProcessorStateBlob, version) == 4600, "version word");

namespace StateBlob
{
constexpr int blobBytes = static_cast<int> (sizeof (ProcessorStateBlob));
constexpr int engineBlockBytes = static_cast<int> (sizeof (EngineStateBlock));
constexpr int pathBytes = 512;
constexpr int32_t versionWord = 0x00010200;  // 1.2.0

// Blobs up to this size are a bare record; up to longestUnheadedBlob they
// carry the profile fields without the 32-byte header.
constexpr int bareRecordLimit = kRecordBytes;
constexpr int longestUnheadedBlob = 2568;
constexpr int headerBytes = 32;
constexpr int profileFieldBytes = 8 + pathBytes;
} // namespace StateBlob
