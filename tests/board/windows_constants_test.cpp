// The numbers the library writes by hand for the Windows calls it makes and
// for the driver's I/O control codes, held against the Windows headers
// themselves. The stand-in takes whatever the library passes and shares the
// same constants, so a wrong value here would pass every other test and only
// fail on a real machine. Compile-time checks only.
#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstddef>

#include "board/driver_protocol.h"
#include "platform/console_control.h"
#include "platform/device.h"
#include "platform/named_objects.h"
#include "platform/platform.h"

namespace {

namespace proto = board::proto;
namespace p = platform;

// ---- the driver's control codes, as CTL_CODE builds them --------------------------

constexpr DWORD kReadWrite = FILE_READ_ACCESS | FILE_WRITE_ACCESS;
// The method fills the two low bits of a control code and tells Windows how to carry the caller's
// buffers; the access bits sit at 14 and 15, the function number between them from bit 2, the
// device type from bit 16.
static_assert(proto::kMethodBuffered == METHOD_BUFFERED);
static_assert(proto::kMethodInDirect == METHOD_IN_DIRECT);
static_assert(proto::kAccessAny == FILE_ANY_ACCESS);
static_assert(proto::kAccessReadWrite == kReadWrite);

// Worked through: 0x8000 << 16 is 0x80000000, read and write access 3 << 14 is 0xC000, 0x800 << 2
// is 0x2000 and the buffered method adds 0, so the code is 0x8000E000.
static_assert(proto::kVemoReadConfig == static_cast<DWORD>(CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, kReadWrite)));
static_assert(proto::kVemoGetResourceInfo == static_cast<DWORD>(CTL_CODE(0x8000, 0x805, METHOD_BUFFERED, kReadWrite)));
static_assert(proto::kVemoAllocDmaMemory == static_cast<DWORD>(CTL_CODE(0x8000, 0x807, METHOD_BUFFERED, kReadWrite)));
static_assert(proto::kVemoFreeDmaMemory == static_cast<DWORD>(CTL_CODE(0x8000, 0x809, METHOD_BUFFERED, kReadWrite)));
// METHOD_IN_DIRECT sets the low bit, giving 0x8000E045. Windows then locks the caller's output
// buffer and hands the driver its pages instead of a copy, so the method is part of the contract
// and not just of the number.
static_assert(proto::kVemoLockPageList == static_cast<DWORD>(CTL_CODE(0x8000, 0x811, METHOD_IN_DIRECT, kReadWrite)));
// FILE_ANY_ACCESS leaves bits 14 and 15 clear, giving 0x8000204C. All the macro's operands are
// then plain ints and the device type reaches the sign bit, so the cast is what turns the result
// into the unsigned value to compare.
static_assert(proto::kVemoClearPageList ==
              static_cast<DWORD>(CTL_CODE(0x8000, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS)));
static_assert(proto::kVemoGetDriverVersion ==
              static_cast<DWORD>(CTL_CODE(0x8000, 0x822, METHOD_BUFFERED, FILE_ANY_ACCESS)));
static_assert(proto::kVemoUserModeAdd == static_cast<DWORD>(CTL_CODE(0x8000, 0x824, METHOD_BUFFERED, kReadWrite)));
static_assert(proto::kVemoUserModeRemove == static_cast<DWORD>(CTL_CODE(0x8000, 0x825, METHOD_BUFFERED, kReadWrite)));
static_assert(proto::kVemoCancelWait == static_cast<DWORD>(CTL_CODE(0x8000, 0x828, METHOD_BUFFERED, FILE_ANY_ACCESS)));

// ---- SetupAPI ------------------------------------------------------------------------

static_assert(p::kDigcfPresent == DIGCF_PRESENT);
// Without this flag SetupAPI takes the GUID it is given for a setup class, not an interface class.
static_assert(p::kDigcfDeviceInterface == DIGCF_DEVICEINTERFACE);
// Property numbers are plain indexes: a wrong one can fetch another property without any error.
// Their data differ too, as the hardware ID is a list of strings and the configuration flags are a
// DWORD.
static_assert(p::kSpdrpHardwareId == SPDRP_HARDWAREID);
static_assert(p::kSpdrpConfigFlags == SPDRP_CONFIGFLAGS);
static_assert(p::kSpdrpLocationInformation == SPDRP_LOCATION_INFORMATION);

// The records the library fills and the system reads field by field.
static_assert(offsetof(GUID, Data2) == offsetof(p::Guid, data2));
// In the Windows GUID these three fields lie at offsets 4, 6 and 8.
static_assert(offsetof(GUID, Data3) == offsetof(p::Guid, data3));
static_assert(offsetof(GUID, Data4) == offsetof(p::Guid, data4));
// The 16-byte GUID follows the 4-byte cbSize, so the fields checked here lie at 4, 20 and 24.
static_assert(offsetof(SP_DEVINFO_DATA, ClassGuid) == offsetof(p::DevInfoData, classGuid));
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == offsetof(p::DevInfoData, devInst));
static_assert(offsetof(SP_DEVINFO_DATA, Reserved) == offsetof(p::DevInfoData, reserved));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) ==
              offsetof(p::DeviceInterfaceData, interfaceClassGuid));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == offsetof(p::DeviceInterfaceData, flags));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == offsetof(p::DeviceInterfaceData, reserved));

// ---- the driver handle -----------------------------------------------------------------

static_assert(p::kGenericRead == GENERIC_READ);
static_assert(p::kGenericWrite == GENERIC_WRITE);
static_assert(p::kFileShareRead == FILE_SHARE_READ);
static_assert(p::kFileShareWrite == FILE_SHARE_WRITE);
static_assert(p::kOpenExisting == OPEN_EXISTING);
// On a handle opened with this flag, a call may return before its work is done and report
// ERROR_IO_PENDING.
static_assert(p::kFileFlagOverlapped == FILE_FLAG_OVERLAPPED);

// ---- error codes the library and the stand-in tell apart ----------------------------------

static_assert(p::kErrorSuccess == ERROR_SUCCESS);
static_assert(p::kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(p::kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(p::kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(p::kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(p::kErrorInvalidAccess == ERROR_INVALID_ACCESS);
static_assert(p::kErrorGenFailure == ERROR_GEN_FAILURE);
static_assert(p::kErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(p::kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(p::kErrorInvalidAddress == ERROR_INVALID_ADDRESS);
static_assert(p::kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
// Creating a named object that exists still yields a valid handle; only this code tells that it
// was not new.
static_assert(p::kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
// SetupAPI enumerations end with this code, so it marks the end of a list and not a failure.
static_assert(p::kErrorNoMoreItems == ERROR_NO_MORE_ITEMS);
static_assert(p::kErrorOperationAborted == ERROR_OPERATION_ABORTED);
// This means a request was accepted and is still running, so its buffers must stay alive until it
// completes.
static_assert(p::kErrorIoPending == ERROR_IO_PENDING);
static_assert(p::kErrorInvalidData == ERROR_INVALID_DATA);
static_assert(p::kErrorNotOwner == ERROR_NOT_OWNER);
static_assert(p::kErrorNoAccess == ERROR_NOACCESS);
static_assert(p::kErrorIoDevice == ERROR_IO_DEVICE);
static_assert(p::kErrorNoSystemResources == ERROR_NO_SYSTEM_RESOURCES);
// Not the same number as WAIT_TIMEOUT: this one is 1460, while a wait that runs out returns 258.
static_assert(p::kErrorTimeout == ERROR_TIMEOUT);
static_assert(p::kErrorInvalidUserBuffer == ERROR_INVALID_USER_BUFFER);

// ---- memory, waits, threads, console ---------------------------------------------------------

static_assert(p::kMemCommit == MEM_COMMIT);
static_assert(p::kMemReserve == MEM_RESERVE);
// VirtualFree takes this flag only with a size of 0 and the base address of the reservation.
static_assert(p::kMemRelease == MEM_RELEASE);
static_assert(p::kPageReadWrite == PAGE_READWRITE);
static_assert(p::kInfinite == INFINITE);
static_assert(p::kWaitObject0 == WAIT_OBJECT_0);
// The waiter does own the mutex after this result, but the previous owner ended without releasing
// it, so what it guards may be half changed.
static_assert(p::kWaitAbandoned == WAIT_ABANDONED);
static_assert(p::kWaitTimeout == WAIT_TIMEOUT);
// Has the same bits as INFINITE, 0xFFFFFFFF; one is a wait's result, the other a timeout argument.
static_assert(p::kWaitFailed == WAIT_FAILED);
static_assert(p::kThreadPriorityNormal == THREAD_PRIORITY_NORMAL);
static_assert(p::kThreadPriorityBelowNormal == THREAD_PRIORITY_BELOW_NORMAL);
// The three standard handle names are -10, -11 and -12 cast to DWORD: selectors for GetStdHandle,
// not handles themselves.
static_assert(p::kStdInputHandle == STD_INPUT_HANDLE);
static_assert(p::kStdOutputHandle == STD_OUTPUT_HANDLE);
static_assert(p::kStdErrorHandle == STD_ERROR_HANDLE);
static_assert(p::kCtrlCEvent == CTRL_C_EVENT);
static_assert(p::kCtrlBreakEvent == CTRL_BREAK_EVENT);
static_assert(p::kCtrlCloseEvent == CTRL_CLOSE_EVENT);
// The event numbers are not consecutive: close is 2, but logoff is 5 and shutdown 6.
static_assert(p::kCtrlLogoffEvent == CTRL_LOGOFF_EVENT);
static_assert(p::kCtrlShutdownEvent == CTRL_SHUTDOWN_EVENT);

}  // namespace
