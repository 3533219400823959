// The named error kinds of the whole system and the result type built on them.
//
// Every fallible operation returns its value or exactly one of these names;
// callers pass them up unchanged. The program prints a name as "error: " +
// errorName(e), so the enumerator spelling is part of the user interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

enum class Error : std::uint8_t {
    // Application.
    OutOfMemory,
    Overflow,
    InvalidCharacter,

    // X11 client.
    DisplayNotFound,
    DisplayParseError,
    ProtocolNotSupported,
    ProtocolWriteError,
    ProtocolReadError,
    ProtocolClosed,
    ConnectionSetupFailed,
    ConnectionSetupNeedsAuthenticate,
    ConnectionSetupUnknownReply,
    ConnectionSetupInvalidReply,  // a setup answer that does not fit what it announces
    ResourceIdsExhausted,         // the server's id mask leaves no room for a new id
    RequestRefused,               // the server answered a request with an error record
    UnsupportedVisual,            // the root window's visual is not 24-bit TrueColor

    // Operating system, from errno.
    AccessDenied,
    FileNotFound,
    IsDir,
    NotDir,
    NotRegularFile,
    NameTooLong,
    ConnectionRefused,
    ConnectionTimedOut,
    NetworkUnreachable,
    UnknownHostName,  // a display's host name that does not resolve
    ConnectionResetByPeer,
    BrokenPipe,
    WouldBlock,
    InputOutput,
    ProcessFdQuotaExceeded,
    SystemFdQuotaExceeded,
    AddressFamilyNotSupported,
    NoSpaceLeft,
    ReadOnlyFileSystem,

    // Thread facility.
    ThreadQuotaExceeded,
    SystemResources,
    LockedMemoryLimitExceeded,

    // Headless renderer: its command line and output file.
    UnknownArgument,      // an argument that is no option of the program
    MissingValue,         // an option at the end of the line, without its value
    ZeroSize,             // an image width or height of 0
    UnknownImageFormat,   // an output name that ends in neither .png nor .ppm
    InvalidRegion,        // a --region that is malformed, empty or not inside the image
    RegionWithOneThread,  // a --region with --threads 1, whose one stream cannot be split
    OutputIsTerminal,     // --output - with a terminal as standard output

    // Headless renderer: its checkpoint of finished tiles.
    CheckpointWithOneThread,  // --checkpoint with --threads 1, whose one stream has no tiles
    CheckpointMismatch,       // a checkpoint of another render (size, samples, region...)
    CheckpointCorrupt,        // not a checkpoint, truncated, or its checksum does not match
    CheckpointTooNew,         // a checkpoint of a newer format than this program reads

    // The tracing kernel forced by PATHTRACER_KERNEL.
    UnknownKernel,      // a name that is no kernel's
    UnsupportedKernel,  // a kernel this processor cannot run

    // The machine check and the benchmark of the headless renderer.
    UnknownPreset,      // a --verify or --benchmark preset that is no known answer's
    TwoModes,           // --verify and --benchmark together
    OptionWithoutMode,  // --runs, --json or --duration without the mode they belong to
    OptionOfImage,      // an image's option (--width, --threads, --output...) in one of them
    ZeroRuns,           // --runs 0

    // Anything the system has no name for.
    Unexpected,
};

template <class T>
using Result = std::expected<T, Error>;

// The printable name of an error, e.g. "OutOfMemory".
std::string_view errorName(Error e);

// Maps an errno value from a file, socket or poll call to its error name.
Error errorFromErrno(int err);

// Maps an error number from the thread facility (pthread_create) to its name.
Error errorFromThreadErrno(int err);
