// ICP datagrams from any sender: a datagram that reads is one whose length
// field matches, and a packet built from what was read reads back the same.
#include <cstdint>

#include "fuzz_support.h"
#include "http/forward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view datagram = fuzz_text(data, size);
    const char *why = nullptr;
    std::optional<IcpPacket> packet = icp_packet_parse(datagram, &why);
    if (!packet) {
        CHECK(why != nullptr);
        return 0;
    }
    CHECK(size >= ICP_HEADER_SIZE && size <= ICP_MESSAGE_MAX);
    icp_opcode_name(packet->opcode);
    std::string built = icp_packet_build(*packet);
    std::optional<IcpPacket> again = icp_packet_parse(built);
    CHECK(again);
    CHECK(again->opcode == packet->opcode && again->version == packet->version);
    CHECK(again->number == packet->number && again->url == packet->url);
    CHECK(again->options == packet->options && again->option_data == packet->option_data);
    CHECK(again->sender == packet->sender);
    return 0;
}
