// The tool's Info.plist (Info.plist.in, filled in by the build), the bytes
// of the file as they are, in the section where macOS looks for the
// property list of a program that is not in a bundle: __TEXT,__info_plist.
// This is what Apple's linker makes of `-sectcreate __TEXT __info_plist
// FILE`, which Zig's linker does not take: the assembler puts the file
// there instead, in a section -dead_strip keeps.
asm(".section __TEXT,__info_plist,regular,no_dead_strip\n"
    ".incbin \"" TAVRIK_INFO_PLIST
    "\"\n"
    ".text\n");
