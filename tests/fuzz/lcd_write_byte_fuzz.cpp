// The LCD's write-byte text: n + 1 commands, the position and then one
// per byte of the text's modified UTF-8 form, each carrying its byte.
// Input: the text's UTF-16 units, two bytes each (little-endian).
#include <cstdint>
#include <string>

#include "fuzz.h"

namespace {

constexpr char NODE[] = "/dev/charpanel";
constexpr unsigned long POS = 0x4004BC07, WRITE_BYTE = 0x4004BC08;
using Method = jint(JNIEnv *, jobject, jstring);
Method *write_byte;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static testkit::Library lcd("charpanel");
    write_byte = lcd.fn<Method>("Java_com_torvane_charpanel_CharPanelActivity_IOCtlWriteByte");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return -1;
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(char16_t(data[i] | data[i + 1] << 8));
    std::string bytes = testkit::modified_utf8(text);

    testkit::World world;
    fb_device_node(NODE, "charpanel", FB_W);
    testkit::Jvm jvm;
    FUZZ_CHECK(write_byte(jvm.env(), jvm.thiz(), jvm.string(text)) == 0);
    FUZZ_CHECK(jvm.outstanding() == 0);

    std::vector<fb_event> ev = testkit::events(NODE);
    // open, the position, a command per byte, close
    FUZZ_CHECK(ev.size() == bytes.size() + 3);
    FUZZ_CHECK(ev.front().op == FB_OPEN && ev.back().op == FB_CLOSE);
    FUZZ_CHECK(ev[1].op == FB_IOCTL && ev[1].request == POS);
    for (size_t i = 0; i < bytes.size(); i++) {
        const fb_event &e = ev[i + 2];
        FUZZ_CHECK(e.op == FB_IOCTL && e.request == WRITE_BYTE && e.len == 28);
        FUZZ_CHECK(e.data[12] == uint8_t(bytes[i]));
    }
    return 0;
}
