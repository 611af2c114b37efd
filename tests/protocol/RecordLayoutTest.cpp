// The public records are read field by field by C programs, so their layout
// is the binary interface. Every size and offset below was worked out by hand
// from the field list, once for LP64 (x86-64) and once for ILP32 (i386, where
// double and 64-bit integers are aligned to 4 inside records); the build's
// word size picks the column.
#include <gtest/gtest.h>

#include <cstddef>

#include "KestroLib.h"

namespace {

// One row of the table: a number measured in this build beside the two worked out by hand. Both
// hand columns are kept in every build, though just one of them is compared, so a change to a
// record has to be worked out for both word sizes at once.
struct Expected {
    // The row's label, spelled from the macro arguments: "sMarkerSetData" for a size,
    // "sMarkerSetData.markers" for an offset. It points at a string literal, so nothing has to
    // free it.
    const char* what;
    // What the compiler makes of the included header, by sizeof or offsetof. It follows any change
    // to the records, while the two columns after it stay put until someone edits them.
    size_t actual;
    // Pointers take 8 bytes here and sit on multiples of 8. In sMarkerSetData the count at 256
    // ends at 260, so the pointer moves up to 264 and the record ends at 272.
    size_t lp64;
    // Pointers take 4 bytes here, so the same pointer follows the count at 260 and the record ends
    // at 264. Doubles close up too: timecodeSubframe at 281240 is followed directly by timestamp
    // at 281244, where LP64 leaves four bytes of padding between them.
    size_t ilp32;
};

// Fills an Expected by position, so the order of that struct's members and the order in both
// macros must change together. A size row also catches what offsets can't show, such as a longer
// last field or different padding at the end.
#define KL_SIZE(T, lp64, ilp32) \
    { #T, sizeof(T), lp64, ilp32 }
// The three adjacent literals join into one label, "T.f". A field that is renamed or removed in
// the header stops this file from compiling, so its row can't quietly go stale.
#define KL_FIELD(T, f, lp64, ilp32) \
    { #T "." #f, offsetof(T, f), lp64, ilp32 }

// Records nest, so one size feeds many rows. In sFrameOfMocapData on LP64, 200 marker sets of 272
// bytes start at 8 and end at 54408, where unlabeledMarkerCount sits; on ILP32, 200 of 264 bytes
// end at 52808. Later, 1000 rigid bodies of 40 bytes run from 54428 to 94428, the place of
// skeletonCount. Adding 4 bytes to sRigidBodyData would thus shift everything after that array by
// at least 4000, so work out the inner records first and the outer ones from them.
const Expected kLayout[] = {
    KL_SIZE(MarkerData, 12, 12),

    KL_SIZE(sMarkerSetData, 272, 264),
    KL_FIELD(sMarkerSetData, name, 0, 0),
    KL_FIELD(sMarkerSetData, markerCount, 256, 256),
    KL_FIELD(sMarkerSetData, markers, 264, 260),

    KL_SIZE(sRigidBodyData, 40, 40),
    KL_FIELD(sRigidBodyData, id, 0, 0),
    KL_FIELD(sRigidBodyData, x, 4, 4),
    KL_FIELD(sRigidBodyData, y, 8, 8),
    KL_FIELD(sRigidBodyData, z, 12, 12),
    KL_FIELD(sRigidBodyData, qx, 16, 16),
    KL_FIELD(sRigidBodyData, qy, 20, 20),
    KL_FIELD(sRigidBodyData, qz, 24, 24),
    KL_FIELD(sRigidBodyData, qw, 28, 28),
    KL_FIELD(sRigidBodyData, meanError, 32, 32),
    KL_FIELD(sRigidBodyData, params, 36, 36),

    KL_SIZE(sSkeletonData, 16, 12),
    KL_FIELD(sSkeletonData, id, 0, 0),
    KL_FIELD(sSkeletonData, rigidBodyCount, 4, 4),
    KL_FIELD(sSkeletonData, rigidBodies, 8, 8),

    KL_SIZE(sLabeledMarkerData, 28, 28),
    KL_FIELD(sLabeledMarkerData, id, 0, 0),
    KL_FIELD(sLabeledMarkerData, x, 4, 4),
    KL_FIELD(sLabeledMarkerData, y, 8, 8),
    KL_FIELD(sLabeledMarkerData, z, 12, 12),
    KL_FIELD(sLabeledMarkerData, size, 16, 16),
    KL_FIELD(sLabeledMarkerData, params, 20, 20),
    KL_FIELD(sLabeledMarkerData, residual, 24, 24),

    KL_SIZE(sAnalogChannelData, 124, 124),
    KL_FIELD(sAnalogChannelData, frameCount, 0, 0),
    KL_FIELD(sAnalogChannelData, values, 4, 4),

    KL_SIZE(sForcePlateData, 3980, 3980),
    KL_FIELD(sForcePlateData, id, 0, 0),
    KL_FIELD(sForcePlateData, channelCount, 4, 4),
    KL_FIELD(sForcePlateData, channels, 8, 8),
    KL_FIELD(sForcePlateData, params, 3976, 3976),

    KL_SIZE(sDeviceData, 3980, 3980),
    KL_FIELD(sDeviceData, id, 0, 0),
    KL_FIELD(sDeviceData, channelCount, 4, 4),
    KL_FIELD(sDeviceData, channels, 8, 8),
    KL_FIELD(sDeviceData, params, 3976, 3976),

    KL_SIZE(sFrameOfMocapData, 283296, 281280),
    KL_FIELD(sFrameOfMocapData, frameNumber, 0, 0),
    KL_FIELD(sFrameOfMocapData, markerSetCount, 4, 4),
    KL_FIELD(sFrameOfMocapData, markerSets, 8, 8),
    KL_FIELD(sFrameOfMocapData, unlabeledMarkerCount, 54408, 52808),
    KL_FIELD(sFrameOfMocapData, unlabeledMarkers, 54416, 52812),
    KL_FIELD(sFrameOfMocapData, rigidBodyCount, 54424, 52816),
    KL_FIELD(sFrameOfMocapData, rigidBodies, 54428, 52820),
    KL_FIELD(sFrameOfMocapData, skeletonCount, 94428, 92820),
    KL_FIELD(sFrameOfMocapData, skeletons, 94432, 92824),
    KL_FIELD(sFrameOfMocapData, labeledMarkerCount, 96032, 94024),
    KL_FIELD(sFrameOfMocapData, labeledMarkers, 96036, 94028),
    KL_FIELD(sFrameOfMocapData, forcePlateCount, 124036, 122028),
    KL_FIELD(sFrameOfMocapData, forcePlates, 124040, 122032),
    KL_FIELD(sFrameOfMocapData, deviceCount, 155880, 153872),
    KL_FIELD(sFrameOfMocapData, devices, 155884, 153876),
    KL_FIELD(sFrameOfMocapData, timecode, 283244, 281236),
    KL_FIELD(sFrameOfMocapData, timecodeSubframe, 283248, 281240),
    KL_FIELD(sFrameOfMocapData, timestamp, 283256, 281244),
    KL_FIELD(sFrameOfMocapData, hostClockTimestamps, 283264, 281252),
    KL_FIELD(sFrameOfMocapData, params, 283288, 281276),

    KL_SIZE(sMarkerSetDescription, 272, 264),
    KL_FIELD(sMarkerSetDescription, name, 0, 0),
    KL_FIELD(sMarkerSetDescription, markerCount, 256, 256),
    KL_FIELD(sMarkerSetDescription, markerNames, 264, 260),

    KL_SIZE(sRigidBodyDescription, 296, 288),
    KL_FIELD(sRigidBodyDescription, name, 0, 0),
    KL_FIELD(sRigidBodyDescription, id, 256, 256),
    KL_FIELD(sRigidBodyDescription, parentId, 260, 260),
    KL_FIELD(sRigidBodyDescription, offsetX, 264, 264),
    KL_FIELD(sRigidBodyDescription, offsetY, 268, 268),
    KL_FIELD(sRigidBodyDescription, offsetZ, 272, 272),
    KL_FIELD(sRigidBodyDescription, markerCount, 276, 276),
    KL_FIELD(sRigidBodyDescription, markerPositions, 280, 280),
    KL_FIELD(sRigidBodyDescription, markerLabels, 288, 284),

    KL_SIZE(sSkeletonDescription, 59464, 57864),
    KL_FIELD(sSkeletonDescription, name, 0, 0),
    KL_FIELD(sSkeletonDescription, id, 256, 256),
    KL_FIELD(sSkeletonDescription, rigidBodyCount, 260, 260),
    KL_FIELD(sSkeletonDescription, rigidBodies, 264, 264),

    KL_SIZE(sForcePlateDescription, 8980, 8980),
    KL_FIELD(sForcePlateDescription, id, 0, 0),
    KL_FIELD(sForcePlateDescription, serialNumber, 4, 4),
    KL_FIELD(sForcePlateDescription, plateGeometry, 132, 132),
    KL_FIELD(sForcePlateDescription, plateMatrix, 152, 152),
    KL_FIELD(sForcePlateDescription, platePoints, 728, 728),
    KL_FIELD(sForcePlateDescription, plateType, 776, 776),
    KL_FIELD(sForcePlateDescription, channelDataType, 780, 780),
    KL_FIELD(sForcePlateDescription, channelCount, 784, 784),
    KL_FIELD(sForcePlateDescription, channelNames, 788, 788),

    KL_SIZE(sDeviceDescription, 8464, 8464),
    KL_FIELD(sDeviceDescription, id, 0, 0),
    KL_FIELD(sDeviceDescription, name, 4, 4),
    KL_FIELD(sDeviceDescription, serialNumber, 132, 132),
    KL_FIELD(sDeviceDescription, deviceType, 260, 260),
    KL_FIELD(sDeviceDescription, channelDataType, 264, 264),
    KL_FIELD(sDeviceDescription, channelCount, 268, 268),
    KL_FIELD(sDeviceDescription, channelNames, 272, 272),

    KL_SIZE(sDataDescriptionPtr, 8, 4),
    KL_SIZE(sDataDescription, 16, 8),
    KL_FIELD(sDataDescription, type, 0, 0),
    KL_FIELD(sDataDescription, data, 8, 4),

    KL_SIZE(sDataDescriptions, 3208, 1604),
    KL_FIELD(sDataDescriptions, descriptionCount, 0, 0),
    KL_FIELD(sDataDescriptions, descriptions, 8, 4),

    KL_SIZE(sServerDescription, 552, 548),
    KL_FIELD(sServerDescription, hostPresent, 0, 0),
    KL_FIELD(sServerDescription, hostComputerName, 1, 1),
    KL_FIELD(sServerDescription, hostComputerAddress, 257, 257),
    KL_FIELD(sServerDescription, hostApp, 261, 261),
    KL_FIELD(sServerDescription, hostAppVersion, 517, 517),
    KL_FIELD(sServerDescription, protocolVersion, 521, 521),
    KL_FIELD(sServerDescription, highResClockFrequency, 528, 528),
    KL_FIELD(sServerDescription, connectionInfoValid, 536, 536),
    KL_FIELD(sServerDescription, connectionDataPort, 538, 538),
    KL_FIELD(sServerDescription, connectionMulticast, 540, 540),
    KL_FIELD(sServerDescription, connectionMulticastAddress, 541, 541),

    KL_SIZE(sKestroClientConnectParams, 32, 20),
    KL_FIELD(sKestroClientConnectParams, connectionType, 0, 0),
    KL_FIELD(sKestroClientConnectParams, serverCommandPort, 4, 4),
    KL_FIELD(sKestroClientConnectParams, serverDataPort, 6, 6),
    KL_FIELD(sKestroClientConnectParams, serverAddress, 8, 8),
    KL_FIELD(sKestroClientConnectParams, localAddress, 16, 12),
    KL_FIELD(sKestroClientConnectParams, multicastAddress, 24, 16),

    KL_SIZE(sKestroDiscoveredServer, 592, 584),
    KL_FIELD(sKestroDiscoveredServer, localAddress, 0, 0),
    KL_FIELD(sKestroDiscoveredServer, serverAddress, 16, 16),
    KL_FIELD(sKestroDiscoveredServer, serverCommandPort, 32, 32),
    KL_FIELD(sKestroDiscoveredServer, serverDescription, 40, 36),

    // Every 8-byte field on an 8-byte offset: the same layout on both word sizes.
    KL_SIZE(sKestroStreamStats, 224, 224),
    KL_FIELD(sKestroStreamStats, size, 0, 0),
    KL_FIELD(sKestroStreamStats, lastRefusal, 4, 4),
    KL_FIELD(sKestroStreamStats, framesReceived, 8, 8),
    KL_FIELD(sKestroStreamStats, framesDelivered, 16, 16),
    KL_FIELD(sKestroStreamStats, framesLost, 24, 24),
    KL_FIELD(sKestroStreamStats, framesDuplicate, 32, 32),
    KL_FIELD(sKestroStreamStats, framesOutOfOrder, 40, 40),
    KL_FIELD(sKestroStreamStats, hostRestarts, 48, 48),
    KL_FIELD(sKestroStreamStats, framesRefused, 56, 56),
    KL_FIELD(sKestroStreamStats, datagramsShort, 64, 64),
    KL_FIELD(sKestroStreamStats, datagramsForeign, 72, 72),
    KL_FIELD(sKestroStreamStats, kernelDrops, 80, 80),
    KL_FIELD(sKestroStreamStats, overCapacityNames, 88, 88),
    KL_FIELD(sKestroStreamStats, overCapacityChannels, 96, 96),
    KL_FIELD(sKestroStreamStats, overCapacitySamples, 104, 104),
    KL_FIELD(sKestroStreamStats, requestsSent, 112, 112),
    KL_FIELD(sKestroStreamStats, requestsResent, 120, 120),
    KL_FIELD(sKestroStreamStats, requestsTimedOut, 128, 128),
    KL_FIELD(sKestroStreamStats, framesPulled, 136, 136),
    KL_FIELD(sKestroStreamStats, framesSuperseded, 144, 144),
    KL_FIELD(sKestroStreamStats, secondsSinceLastFrame, 152, 152),
    KL_FIELD(sKestroStreamStats, secondsSinceLastHeard, 160, 160),
    KL_FIELD(sKestroStreamStats, callbackMaxSeconds, 168, 168),
    KL_FIELD(sKestroStreamStats, callbackMeanSeconds, 176, 176),
    KL_FIELD(sKestroStreamStats, kernelDropSource, 184, 184),
    KL_FIELD(sKestroStreamStats, lastForeignPort, 188, 188),
    KL_FIELD(sKestroStreamStats, lastForeignAddress, 192, 192),
    KL_FIELD(sKestroStreamStats, framesStray, 208, 208),
    KL_FIELD(sKestroStreamStats, framesOtherStream, 216, 216),

    KL_SIZE(Quat, 32, 32),
    KL_FIELD(Quat, x, 0, 0),
    KL_FIELD(Quat, y, 8, 8),
    KL_FIELD(Quat, z, 16, 16),
    KL_FIELD(Quat, w, 24, 24),
    KL_SIZE(HMatrix, 128, 128),

    // Enumerations are int-sized in C and C++ alike.
    KL_SIZE(ResultCode, 4, 4),
    KL_SIZE(Verbosity, 4, 4),
    KL_SIZE(ConnectionType, 4, 4),
    KL_SIZE(DescriptionType, 4, 4),
    KL_SIZE(KestroEulerOrder, 4, 4),
};

#undef KL_SIZE
#undef KL_FIELD

// The test below picks a column with a yes or no question, and any pointer size other than 8 would
// land in the ILP32 column. This stops such a build at compile time instead of comparing it with
// numbers that were not made for it.
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4, "only LP64 and ILP32 layouts are pinned");

// Uses EXPECT and not ASSERT, so one run lists every row that moved. A field inserted in the
// middle of a record shows up as a run of mismatches, and the first of them in table order tells
// where the shift begins.
TEST(RecordLayout, EveryFieldSitsWhereTheBinaryInterfaceSays) {
    // Fixed when the test is compiled, so one binary checks one column. Covering both takes a
    // 64-bit and a 32-bit build.
    const bool lp64 = sizeof(void*) == 8;
    // The hand-made number comes first, as the expected value, and the label is appended because
    // the loop would otherwise not say which row failed. A 64-bit build compares
    // sMarkerSetData.markers with 264, a 32-bit one with 260.
    for (const Expected& e : kLayout) EXPECT_EQ(lp64 ? e.lp64 : e.ilp32, e.actual) << e.what;
}

// The layout rows see a capacity just through the sizes it leads to. Here the constants themselves
// are held to their numbers, so that a changed one is reported directly and not as a long list of
// shifted offsets.
TEST(RecordLayout, CapacitiesAreThoseOfTheInterface) {
    // Paired by position with the numbers below, so an entry added, removed or moved here needs
    // the same change there.
    const int capacities[] = {kMaxMarkerSets,      kMaxRigidBodies,  kMaxSkeletons,      kMaxLabeledMarkers,
                              kMaxForcePlates,     kMaxDevices,      kMaxAnalogChannels, kMaxAnalogFrames,
                              kMaxNameLength,      kMaxSerialLength, kMaxDescriptions,   kMaxSkeletonRigidBodies,
                              kMaxRigidBodyMarkers};
    // The numbers can be checked against the layout table: 30 samples of 4 bytes after a 4-byte
    // count give the 124 bytes of sAnalogChannelData, and 32 such channels after two 4-byte fields
    // end at 3976, the offset of params in both sForcePlateData and sDeviceData.
    const int expected[] = {200, 1000, 100, 1000, 8, 32, 32, 30, 256, 128, 200, 200, 20};
    // The bound comes from the expected numbers, so both arrays must keep the same length, 13 at
    // present. The index printed on failure counts from 0: a 6 means kMaxAnalogChannels.
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) EXPECT_EQ(expected[i], capacities[i]) << i;
}

}  // namespace
