/*
 * win32_ktm.h: transactions (ktmw32): CreateTransaction, CommitTransaction, RollbackTransaction.
 *
 * A transaction groups registry calls made through key handles opened in it
 * (RegCreateKeyTransactedA, RegOpenKeyTransactedA, RegDeleteKeyTransactedA, and every key
 * opened or created below such a handle): other processes see none of its changes before
 * CommitTransaction returns and all of them after; a rollback, the closing of the last handle
 * to an uncommitted transaction, or the death of the process discards them all.
 *
 * Differences from Win32:
 * - Only the registry takes part, and only one store: the first key used fixes the store
 *   (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER); a key of the other store gives
 *   ERROR_NOT_SUPPORTED. No nested, distributed or promoted transactions, no savepoints, no
 *   transaction managers, enlistments or resource managers.
 * - Volatile keys are kept apart from the others (see the registry's README): a transaction
 *   that touches both kinds holds a snapshot and a writer of each, so its reads of the two kinds
 *   are each consistent rather than one snapshot of both; at commit the non-volatile changes
 *   commit first, and the volatile ones only when that succeeded.
 * - Isolation is by snapshot. Until its first change a transaction reads one snapshot of the
 *   store, taken at its first read; its first change then takes the store's single writer and
 *   gives ERROR_TRANSACTIONAL_CONFLICT when another commit came after that snapshot (the
 *   transaction stays open; roll it back and try again). From its first change until its end
 *   the transaction holds the store's writer: writes of other processes wait for it; writes
 *   of the same process outside the transaction, and the first change of a second transaction
 *   of the same process on the same store, give ERROR_TRANSACTIONAL_CONFLICT at once (waiting
 *   could deadlock the thread that is to commit). Keep transactions short.
 * - While a transaction of a process holds a snapshot or the writer, that process cannot grow
 *   the store's map: a write that needs more room gives ERROR_DISK_FULL (within the
 *   transaction the call fails and the transaction stays usable).
 * - A timeout (other than 0 or INFINITE) is checked when the transaction is next used: past
 *   it, the transaction is rolled back and calls give ERROR_TRANSACTION_NOT_ACTIVE.
 * - Any thread may use a transaction; its calls are serialised. A forked child cannot use its
 *   parent's transactions (ERROR_TRANSACTION_NOT_ACTIVE); they stay the parent's.
 * - CommitTransaction forces the commit to disk before it returns (as Win32's log does).
 */
#ifndef VYRWIN32_WIN32_KTM_H
#define VYRWIN32_WIN32_KTM_H

#include "win32_types.h"

/* CreateTransaction options. */
#define TRANSACTION_DO_NOT_PROMOTE 0x00000001

VYRWIN32_BEGIN_DECLS

/* Creates a transaction and returns its handle (close it with CloseHandle: closing the last
 * handle of an uncommitted transaction rolls it back). UOW must be null, IsolationLevel and
 * IsolationFlags zero; lpTransactionAttributes and Description are ignored. INVALID_HANDLE_VALUE
 * on failure (GetLastError: ERROR_INVALID_PARAMETER). */
WINBASEAPI HANDLE WINAPI CreateTransaction(LPSECURITY_ATTRIBUTES lpTransactionAttributes, GUID* UOW,
                                           DWORD CreateOptions, DWORD IsolationLevel,
                                           DWORD IsolationFlags, DWORD Timeout, LPWSTR Description);
/* Makes every change of the transaction visible at once, and durable. FALSE on failure
 * (ERROR_INVALID_HANDLE, ERROR_TRANSACTION_ALREADY_COMMITTED, ERROR_TRANSACTION_ALREADY_ABORTED,
 * ERROR_TRANSACTION_NOT_ACTIVE after a timeout, ERROR_DISK_FULL: then nothing was applied). */
WINBASEAPI BOOL WINAPI CommitTransaction(HANDLE TransactionHandle);
/* Discards every change of the transaction. FALSE on failure (ERROR_INVALID_HANDLE,
 * ERROR_TRANSACTION_ALREADY_COMMITTED, ERROR_TRANSACTION_ALREADY_ABORTED). */
WINBASEAPI BOOL WINAPI RollbackTransaction(HANDLE TransactionHandle);

VYRWIN32_END_DECLS

#endif
