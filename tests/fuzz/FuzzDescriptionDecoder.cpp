// Description decoder under hostile input, followed by FreeDescriptions (the
// leak checker sees anything the release misses). Input: protocol major,
// minor, then the KST_DESCRIPTIONS payload. A list that is returned must be
// fully built, and must encode and decode again to the same shape.
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "encode/Encoders.h"
#include "protocol/DescriptionDecoder.h"

namespace {

void SameList(const sDataDescriptions& a, const sDataDescriptions& b) {
    FUZZ_CHECK(a.descriptionCount == b.descriptionCount);
    for (int i = 0; i < a.descriptionCount; ++i) {
        const sDataDescription& x = a.descriptions[i];
        const sDataDescription& y = b.descriptions[i];
        FUZZ_CHECK(x.type == y.type);
        switch (x.type) {
            case DescriptionType_MarkerSet:
                FUZZ_CHECK(x.data.markerSetDescription->markerCount == y.data.markerSetDescription->markerCount);
                FUZZ_CHECK(std::strcmp(x.data.markerSetDescription->name, y.data.markerSetDescription->name) == 0);
                break;
            case DescriptionType_RigidBody:
                FUZZ_CHECK(x.data.rigidBodyDescription->id == y.data.rigidBodyDescription->id);
                FUZZ_CHECK(x.data.rigidBodyDescription->markerCount == y.data.rigidBodyDescription->markerCount);
                break;
            case DescriptionType_Skeleton:
                FUZZ_CHECK(x.data.skeletonDescription->rigidBodyCount == y.data.skeletonDescription->rigidBodyCount);
                break;
            case DescriptionType_ForcePlate:
                FUZZ_CHECK(x.data.forcePlateDescription->channelCount == y.data.forcePlateDescription->channelCount);
                break;
            case DescriptionType_Device:
                FUZZ_CHECK(x.data.deviceDescription->channelCount == y.data.deviceDescription->channelCount);
                break;
            default:
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KestroHelper::SetErrorMsgHandlerFunc(fuzz::DiscardLog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::VersionedPayload in;
    if (!fuzz::SplitVersioned(data, size, &in)) return 0;
    const kestro::ProtocolVersion version = in.version;
    const char* payload = in.payload;
    const int length = in.length;

    sDataDescriptions* list = kestro::UnpackDataDescriptions(payload, length, version);
    if (list) {
        fuzz::CheckDescriptions(*list);
        std::vector<char> encoded(static_cast<size_t>(length) + 4096);
        kestro::ByteWriter out(encoded.data(), encoded.size());
        // An unknown type swallows the rest of the list on the way in, so only
        // lists of known types are expected to come back the same.
        bool known = true;
        for (int i = 0; i < list->descriptionCount; ++i)
            known = known && list->descriptions[i].type >= DescriptionType_MarkerSet &&
                    list->descriptions[i].type <= DescriptionType_Device;
        if (known && kestro::EncodeDataDescriptions(*list, version, out)) {
            sDataDescriptions* again =
                kestro::UnpackDataDescriptions(encoded.data(), static_cast<int>(out.Position()), version);
            FUZZ_CHECK(again != nullptr);
            SameList(*list, *again);
            FUZZ_CHECK(KestroHelper::FreeDescriptions(again) == Result_Ok);
        }
    }
    FUZZ_CHECK(KestroHelper::FreeDescriptions(list) == Result_Ok);
    return 0;
}
