// The payload set, compiled into the program: the build packs it into one archive file and
// the assembler includes that file's bytes here (NB_PAYLOAD_ARCHIVE names it).
#include "cmd/norbantis-setup/setup.h"

#ifndef NB_PAYLOAD_ARCHIVE
#error "NB_PAYLOAD_ARCHIVE must name the packed payload archive"
#endif

#if defined(__ELF__)
#define NB_RODATA_SECTION ".section .rodata.nb_payload,\"a\",@progbits\n"
#define NB_PREVIOUS_SECTION ".previous\n"
#else
#define NB_RODATA_SECTION ".section .rdata,\"dr\"\n"
// PE/COFF assemblers keep no section stack; the compiler emits this block while in the
// text section, so that is where it goes back to.
#define NB_PREVIOUS_SECTION ".text\n"
#endif

#if defined(__APPLE__) || (defined(_WIN32) && !defined(_WIN64))
#define NB_SYMBOL(name) "_" #name
#else
#define NB_SYMBOL(name) #name
#endif

asm(NB_RODATA_SECTION
    ".balign 16\n"
    ".globl " NB_SYMBOL(nb_payload_archive_begin) "\n"
    NB_SYMBOL(nb_payload_archive_begin) ":\n"
    ".incbin \"" NB_PAYLOAD_ARCHIVE "\"\n"
    ".globl " NB_SYMBOL(nb_payload_archive_end) "\n"
    NB_SYMBOL(nb_payload_archive_end) ":\n"
    ".byte 0\n"
    NB_PREVIOUS_SECTION);

extern "C" const unsigned char nb_payload_archive_begin[];
extern "C" const unsigned char nb_payload_archive_end[];

namespace nb::setup {

const PayloadFS& embeddedPayload() {
    static const PayloadFS payload = [] {
        std::span<const std::uint8_t> bytes(nb_payload_archive_begin,
                                            static_cast<std::size_t>(nb_payload_archive_end - nb_payload_archive_begin));
        // A damaged archive (a damaged program file) gives a set that the extraction refuses.
        return PayloadFS::fromArchiveOrDamaged(bytes);
    }();
    return payload;
}

}  // namespace nb::setup
