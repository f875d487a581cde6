/* Kernel side of the test driver that wine's winedevice.exe loads: one
 * function device per root-enumerated board, the driver's device interface
 * on each, and every request handed to the stand-in (stand_in_bridge.cpp).
 *
 * Under wine a driver image is loaded like a DLL, so the loader calls the
 * image's entry point with DLL notifications as well as ntoskrnl calling it
 * as DriverEntry; the entry tells the two apart and lets the C runtime's DLL
 * start-up handle the first kind, so the C++ stand-in linked in here gets
 * its constructors, threads and heap as in any DLL. */
#include <ntddk.h>
#include <initguid.h>

#include "driver_bridge.h"

DEFINE_GUID(kVemoInterface, 0x29D2A384, 0x2E47, 0x49B5, 0xAE, 0xBF, 0x69, 0x62, 0xC2, 0x2B, 0xD7, 0xC2);

typedef struct {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    ULONG board;
} DeviceExtension;

/* A Windows error code as a status the caller's GetLastError gives back as
 * it stands (wine maps facility 1 error statuses to their low word). */
static NTSTATUS StatusOfError(unsigned long error) {
    if (error == 0) return STATUS_SUCCESS;
    if (error > 0xFFFF) return STATUS_UNSUCCESSFUL;
    return (NTSTATUS)(0xC0010000u | error);
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    unsigned long error = 0;
    void* opening = VemoBridgeOpen(ext->board, (unsigned long)(ULONG_PTR)PsGetCurrentProcessId(), &error);
    if (!opening) return Complete(irp, StatusOfError(error), 0);
    sp->FileObject->FsContext = opening;
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->FileObject && sp->FileObject->FsContext) {
        VemoBridgeClose(sp->FileObject->FsContext);
        sp->FileObject->FsContext = NULL;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG inSize = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = sp->Parameters.DeviceIoControl.OutputBufferLength;
    void *in = NULL, *out = NULL;
    switch (code & 3) {
        case METHOD_BUFFERED: in = out = irp->AssociatedIrp.SystemBuffer; break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            in = irp->AssociatedIrp.SystemBuffer;
            if (irp->MdlAddress) out = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
            break;
        default:
            /* Neither: the buffers are the caller's addresses, which this
         * process cannot reach; the stand-in then refuses the sizes. */
            break;
    }
    unsigned long returned = 0;
    unsigned long error = VemoBridgeControl(sp->FileObject->FsContext, code, in, inSize, out, outSize, &returned);
    return Complete(irp, StatusOfError(error), error ? 0 : returned);
}

static NTSTATUS OnStarted(PDEVICE_OBJECT device, PIRP irp, void* event) {
    (void)device;
    (void)irp;
    KeSetEvent((PKEVENT)event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The interface is switched on once the device below has started; every
 * other plug-and-play request is passed down as it came. */
static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MinorFunction == IRP_MN_START_DEVICE) {
        KEVENT started;
        KeInitializeEvent(&started, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, OnStarted, &started, TRUE, TRUE, TRUE);
        if (IoCallDriver(ext->lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, NULL);
        IoSetDeviceInterfaceState(&ext->link, TRUE);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

/* The board index is the instance number of the root device, which the
 * installer gives as the board's position in the world: the interface's
 * link reads \??\ROOT#<id>#<instance>#{guid}. */
static ULONG BoardOfLink(UNICODE_STRING const* link) {
    USHORT n = link->Length / sizeof(WCHAR), i = 0, hashes = 0;
    ULONG board = 0;
    while (i < n && hashes < 2)
        if (link->Buffer[i++] == L'#') ++hashes;
    while (i < n && link->Buffer[i] >= L'0' && link->Buffer[i] <= L'9') board = board * 10 + (link->Buffer[i++] - L'0');
    return board;
}

static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    DeviceExtension* ext = fdo->DeviceExtension;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    status = IoRegisterDeviceInterface(pdo, &kVemoInterface, NULL, &ext->link);
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(ext->lower);
        IoDeleteDevice(fdo);
        return status;
    }
    ext->board = BoardOfLink(&ext->link);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

extern char __ImageBase;
int WINAPI DllMainCRTStartup(PVOID module, ULONG reason, PVOID reserved);

NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    /* A loader notification: its result is the DLL entry's TRUE or FALSE. */
    if ((PVOID)driver == (PVOID)&__ImageBase)
        return (NTSTATUS)DllMainCRTStartup(driver, (ULONG)(ULONG_PTR)registryPath, NULL);
    unsigned long error = VemoBridgeStart();
    if (error) return StatusOfError(error);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
