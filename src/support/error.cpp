#include "src/support/error.hpp"

#include <cerrno>

std::string_view errorName(Error e) {
    switch (e) {
        case Error::OutOfMemory: return "OutOfMemory";
        case Error::Overflow: return "Overflow";
        case Error::InvalidCharacter: return "InvalidCharacter";
        case Error::DisplayNotFound: return "DisplayNotFound";
        case Error::DisplayParseError: return "DisplayParseError";
        case Error::ProtocolNotSupported: return "ProtocolNotSupported";
        case Error::ProtocolWriteError: return "ProtocolWriteError";
        case Error::ProtocolReadError: return "ProtocolReadError";
        case Error::ProtocolClosed: return "ProtocolClosed";
        case Error::ConnectionSetupFailed: return "ConnectionSetupFailed";
        case Error::ConnectionSetupNeedsAuthenticate: return "ConnectionSetupNeedsAuthenticate";
        case Error::ConnectionSetupUnknownReply: return "ConnectionSetupUnknownReply";
        case Error::ConnectionSetupInvalidReply: return "ConnectionSetupInvalidReply";
        case Error::ResourceIdsExhausted: return "ResourceIdsExhausted";
        case Error::RequestRefused: return "RequestRefused";
        case Error::UnsupportedVisual: return "UnsupportedVisual";
        case Error::AccessDenied: return "AccessDenied";
        case Error::FileNotFound: return "FileNotFound";
        case Error::IsDir: return "IsDir";
        case Error::NotDir: return "NotDir";
        case Error::NotRegularFile: return "NotRegularFile";
        case Error::NameTooLong: return "NameTooLong";
        case Error::ConnectionRefused: return "ConnectionRefused";
        case Error::ConnectionTimedOut: return "ConnectionTimedOut";
        case Error::NetworkUnreachable: return "NetworkUnreachable";
        case Error::UnknownHostName: return "UnknownHostName";
        case Error::ConnectionResetByPeer: return "ConnectionResetByPeer";
        case Error::BrokenPipe: return "BrokenPipe";
        case Error::WouldBlock: return "WouldBlock";
        case Error::InputOutput: return "InputOutput";
        case Error::ProcessFdQuotaExceeded: return "ProcessFdQuotaExceeded";
        case Error::SystemFdQuotaExceeded: return "SystemFdQuotaExceeded";
        case Error::AddressFamilyNotSupported: return "AddressFamilyNotSupported";
        case Error::NoSpaceLeft: return "NoSpaceLeft";
        case Error::ReadOnlyFileSystem: return "ReadOnlyFileSystem";
        case Error::ThreadQuotaExceeded: return "ThreadQuotaExceeded";
        case Error::SystemResources: return "SystemResources";
        case Error::LockedMemoryLimitExceeded: return "LockedMemoryLimitExceeded";
        case Error::UnknownArgument: return "UnknownArgument";
        case Error::MissingValue: return "MissingValue";
        case Error::ZeroSize: return "ZeroSize";
        case Error::UnknownImageFormat: return "UnknownImageFormat";
        case Error::InvalidRegion: return "InvalidRegion";
        case Error::RegionWithOneThread: return "RegionWithOneThread";
        case Error::OutputIsTerminal: return "OutputIsTerminal";
        case Error::CheckpointWithOneThread: return "CheckpointWithOneThread";
        case Error::CheckpointMismatch: return "CheckpointMismatch";
        case Error::CheckpointCorrupt: return "CheckpointCorrupt";
        case Error::CheckpointTooNew: return "CheckpointTooNew";
        case Error::UnknownKernel: return "UnknownKernel";
        case Error::UnsupportedKernel: return "UnsupportedKernel";
        case Error::UnknownPreset: return "UnknownPreset";
        case Error::TwoModes: return "TwoModes";
        case Error::OptionWithoutMode: return "OptionWithoutMode";
        case Error::OptionOfImage: return "OptionOfImage";
        case Error::ZeroRuns: return "ZeroRuns";
        case Error::Unexpected: return "Unexpected";
    }
    return "Unexpected";
}

Error errorFromErrno(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return Error::AccessDenied;
        case ENOENT: return Error::FileNotFound;
        case EISDIR: return Error::IsDir;
        case ENOTDIR: return Error::NotDir;
        case ENAMETOOLONG: return Error::NameTooLong;
        case ECONNREFUSED: return Error::ConnectionRefused;
        case ETIMEDOUT: return Error::ConnectionTimedOut;
        case ENETUNREACH:
        case EHOSTUNREACH: return Error::NetworkUnreachable;
        case ECONNRESET: return Error::ConnectionResetByPeer;
        case EPIPE: return Error::BrokenPipe;
        case EAGAIN: return Error::WouldBlock;
        case EIO: return Error::InputOutput;
        case EMFILE: return Error::ProcessFdQuotaExceeded;
        case ENFILE: return Error::SystemFdQuotaExceeded;
        case EAFNOSUPPORT: return Error::AddressFamilyNotSupported;
        case ENOSPC: return Error::NoSpaceLeft;
        case EROFS: return Error::ReadOnlyFileSystem;
        case ENOMEM:
        case ENOBUFS: return Error::SystemResources;
        default: return Error::Unexpected;
    }
}

Error errorFromThreadErrno(int err) {
    switch (err) {
        case EAGAIN: return Error::ThreadQuotaExceeded;
        case ENOMEM: return Error::SystemResources;
        case EPERM: return Error::LockedMemoryLimitExceeded;
        default: return Error::Unexpected;
    }
}
