// What a control does beyond reporting to the settings model: functions,
// sub-dialogs, folder choice, help, device refresh. A pending action (result 3)
// keeps its context alive until its hook has run; completions find the live
// row again by control id and leave widgets alone when it or its window is
// gone.
#include <QApplication>
#include <algorithm>
#include <set>

#include "dispatch/queue.h"
#include "orb_ids.h"
#include "paper_size.h"
#include "services.h"
#include "settingsui/text_format.h"
#include "settingsui/ui_items.h"
#include "ui/toolkit.h"

namespace settingsui {

namespace {

// Guards the pending set. keep and release take this lock themselves, so a caller must not already
// hold it: the mutex is not recursive.
std::mutex& pendingMutex() {
    static std::mutex m;
    return m;
}
// Holds the strong references of actions that finish later. Rows and descriptors refer to their
// context through a weak pointer, so a context in this set lives until release removes it, even
// when its list is gone.
std::set<std::shared_ptr<ActionContext>>& pending() {
    static std::set<std::shared_ptr<ActionContext>> p;
    return p;
}
// Adding the same context twice leaves one entry, so a single release is enough to undo it.
void keep(const std::shared_ptr<ActionContext>& ctx) {
    std::lock_guard lock(pendingMutex());
    pending().insert(ctx);
}
// Takes a raw pointer because callers identify the context by address. A context that was never
// kept, or was already released, is not found and nothing happens, so the synchronous path can
// call this too.
void release(ActionContext* ctx) {
    std::shared_ptr<ActionContext> last;  // destroyed outside the lock
    std::lock_guard lock(pendingMutex());
    for (auto it = pending().begin(); it != pending().end(); ++it)
        if (it->get() == ctx) {
            // The reference moves out before the erase. Locals are destroyed in reverse order, so
            // the mutex is unlocked first and the context, if this was its last owner, dies
            // afterwards.
            last = *it;
            pending().erase(it);
            break;
        }
}

// Works from any thread, hopping to the GUI thread for the call itself. Without a window registry
// it does nothing.
void enableWindow(QWidget* window, bool on) {
    auto s = svc::current();
    if (!s->windows) return;
    ui::onMainThread([&] { s->windows->EnableWindow(window, on); });
}

// Opens a dialog through the port; without one the dialog counts as cancelled.
int openDialog(DialogRequest req) {
    auto s = svc::current();
    if (!s->dialogs) {
        // The completion runs inside this call, before the caller has returned its own result. The
        // hook may therefore already have run, and the context already have left the pending set,
        // when the action reports 3.
        if (req.completion) req.completion(2, 0);
        return 2;
    }
    return s->dialogs->Open(req);
}

// Converts the shared flatbed size from centimetres to units of 1/19200 inch, truncated: 5.08 cm
// is 2 inches and gives 38400. The lock keeps the size from changing during the read by code that
// takes the same mutex.
int flatbedLength(bool width) {
    std::lock_guard lock(flatbedMutex());
    double cm = width ? flatbed_width : flatbed_height;
    return int(cm / 2.54 * 19200);
}

}  // namespace

// The steps of OnAction, with the context they share.
struct ActionRunner {
    std::shared_ptr<ActionContext> ctx;
    QWidget* window;

    CUIItemCore& item() { return ctx->item; }
    int uicid() const { return ctx->uicid; }

    // Runs a driver function. With hook set, the driver is handed the address of the context's
    // descriptor, so the context must be kept first: that address has to stay valid if the
    // function reports 3 and finishes later. Without a driver it returns 1 before anything is
    // kept.
    int run(int f, bool hook) {
        auto s = svc::current();
        if (!s->driver) return 1;
        if (hook) {
            keep(ctx);
            s->driver->SetCallbackUIItem(&ctx->item);
        }
        int result = s->driver->ExecFunction(window, f, uicid());
        s->driver->SetNotSupportScanErrorFlg(false);
        // Compares bits 8 to 15 of the error alone: 0xEA05 matches, 0xEB05 does not. On a match
        // the device information is read again with the window disabled, and the flag cleared just
        // above is set. The function's own result is returned either way.
        if ((s->driver->GetScanModuleLastError() & 0xFF00u) == 0xEA00u) {
            enableWindow(window, false);
            s->driver->SetNotSupportScanErrorFlg(true);
            s->driver->UpdateDeviceInfomation(uicid());
            svc::Update(uicid(), 2);
            enableWindow(window, true);
        }
        return result;
    }

    // Applies a completion's value to the stable descriptor and, when the
    // list and window still live, to the row on screen; then the hook.
    void finishCustom(int result, bool reportAndRefresh) {
        // The descriptor in the context is updated first because it exists even when the row does
        // not. The row is looked up afresh, since the list may have been rebuilt while the dialog
        // was open. This must run on the GUI thread, as it calls the MT updates directly.
        CUIItemCore& it = item();
        it.SetValue(result);
        if (reportAndRefresh) svc::SetUIAction(uicid(), 1, it.CtrlID(), it.Value());
        if (CUIItemCore* live = ctx->liveItem()) {
            live->SetItem(it);
            live->SetUpdateString();
            live->UpdateStringMT();
            live->SetUpdateValue();
            live->UpdateValueMT();
        }
        // Comes last: the hook must find the new value in both the model and the row, and this
        // call also gives up the pending set's reference to the context.
        it.InvoleCallbackFunction();
    }

    // Opens a page's dialog and reports 3, which tells OnAction to leave the hook to the
    // completion. The context is kept before the dialog opens because the completion may run at
    // once.
    int subDialog(int id) {
        auto c = ctx;
        keep(c);
        return ui::onMainThread([&] {
            int title = id == ids::page::kDuplexOptions ? 9158
                        : id == ids::page::kOptions     ? 9120
                        : id == ids::page::kBinding     ? 9159
                                                        : 9144;
            DialogRequest r;
            r.uicid = uicid();
            r.dialogId = id;
            r.titleStringId = title;
            r.value = id;
            r.showMode = 0;
            r.parent = window;
            // Both arguments are ignored, so the hook runs however the dialog ended. The context
            // is captured by value because this runner may be gone by then.
            r.completion = [c](int, int) { c->item.InvoleCallbackFunction(); };
            openDialog(r);
            return 3;
        });
    }

    // Opens the dialog chosen by the control's table row. decide comes here for option 4054, but
    // the dialog is given the descriptor's own value, which is the choice in force before that
    // option was picked.
    int addApplication(int id) {
        static const struct {
            int id, dialog, mode, title;
        } kTable[] = {{ids::control::kOpenWith, 8101, 0, 9017},  {ids::control::kMailWith, 8101, 5, 9017},
                      {ids::control::kPrintWith, 8101, 1, 9017}, {ids::control::kDocumentWith, 8101, 2, 9020},
                      {ids::control::kOcrWith, 8101, 3, 9017},   {ids::control::kFolder, 8101, 4, 9020},
                      {ids::control::kSendTo, 8130, 6, 9020}};
        auto c = ctx;
        keep(c);
        return ui::onMainThread([&] {
            DialogRequest r;
            for (auto& e : kTable)
                if (e.id == id) r.dialogId = e.dialog, r.applicationMode = e.mode, r.titleStringId = e.title;
            r.uicid = uicid();
            r.applicationIndex = item().Value();
            r.showMode = 0;
            r.parent = window;
            r.completion = [c](int code, int result) {
                CUIItemCore& it = c->item;
                // Code 1 takes over the dialog's result; with any other code the earlier value
                // stays and is reported to the model again, in place of the option that opened the
                // dialog.
                if (code == 1) it.SetValue(result);
                svc::SetUIAction(c->uicid, 1, it.CtrlID(), it.Value());
                it.SetUpdateString();
                it.SetUpdateValue();
                if (CUIItemCore* live = c->liveItem()) {
                    // The row receives the value and its update flags, but no widget is redrawn
                    // here, unlike in finishCustom.
                    live->SetItem(it);
                    live->SetUpdateString();
                    live->SetUpdateValue();
                }
                it.InvoleCallbackFunction();
            };
            openDialog(r);
            return 3;
        });
    }

    // Opens the dialog for a custom paper size (4262), scaling (4510) or output resolution (5251,
    // the last branch). The model values concerned are saved in the context first, so that a
    // cancel can write them back.
    int customValue(int id, int value) {
        auto c = ctx;
        keep(c);
        return ui::onMainThread([&] {
            const int u = uicid();
            DialogRequest r;
            r.uicid = u;
            r.dialogId = id;
            r.value = value;
            r.showMode = 0;
            r.parent = window;
            if (value == 4262) {
                // Saved before the clamping below. With a flatbed width of 38400 and a stored
                // width of 50000, the dialog starts from 38400, yet a cancel restores 50000.
                c->nOrgWidth = svc::GetValue(u, 0x50003);
                c->nOrgHeight = svc::GetValue(u, 0x50004);
                c->nOrgUnit = svc::GetValue(u, 0x50000);
                int fw = flatbedLength(true), fh = flatbedLength(false);
                if (c->nOrgWidth > fw) svc::SetValue(u, 0x50003, fw);
                if (c->nOrgHeight > fh) svc::SetValue(u, 0x50004, fh);
                r.titleStringId = 9142;
            } else if (value == 4510) {
                c->nOrgScale = svc::GetValue(u, 0x50005);
                r.titleStringId = 9141;
            } else {
                c->nOrgOutputDPI = svc::GetValue(u, 0x50006);
                r.titleStringId = 9141;
            }
            r.completion = [c, value](int code, int result) {
                // On cancel the saved values go back before finishCustom reports to the model, and
                // the dialog's result is replaced by the descriptor's value, so the control
                // returns to its earlier option.
                if (code == 2) {
                    const int u2 = c->uicid;
                    if (value == 4262) {
                        svc::SetValue(u2, 0x50003, c->nOrgWidth);
                        svc::SetValue(u2, 0x50004, c->nOrgHeight);
                        svc::SetValue(u2, 0x50000, c->nOrgUnit);
                    } else if (value == 4510) {
                        svc::SetValue(u2, 0x50005, c->nOrgScale);
                    } else {
                        svc::SetValue(u2, 0x50006, c->nOrgOutputDPI);
                    }
                    result = c->item.Value();
                }
                // A new runner is built from the context, since the one that opened the dialog may
                // be gone. The window comes from the guarded pointer, which is null once the
                // window is deleted.
                ActionRunner{c, c->window.data()}.finishCustom(result, true);
            };
            openDialog(r);
            return 3;
        });
    }

    // Lets the user choose a folder, starting from the stored one. Without a chooser it takes the
    // cancel path, which drops the context without running the hook or restoring the focus.
    int selectFolder() {
        auto c = ctx;
        keep(c);
        return ui::onMainThread([&] {
            auto s = svc::current();
            std::string start = svc::Read(uicid(), 0xA0009);
            auto done = [c](int code, const std::string& path) {
                if (code != 1) {
                    release(c.get());  // Cancel: nothing at all happens
                    return;
                }
                // An empty path with code 1 leaves the stored folder as it was, but the hook still
                // runs.
                if (!path.empty()) svc::Write(c->uicid, 0xA0009, path);
                c->item.InvoleCallbackFunction();
            };
            if (s->chooser)
                s->chooser->SelectFolder(window, start, done);
            else
                done(2, {});
            return 3;
        });
    }

    // Sets no completion and ignores how the dialog ended. Returning 1 makes OnAction run the hook
    // as soon as the open call returns.
    int modalDialog(int dialog) {
        return ui::onMainThread([&] {
            DialogRequest r;
            r.uicid = uicid();
            r.dialogId = dialog;
            r.titleStringId = 9153;
            r.showMode = 1;
            r.parent = window;
            openDialog(r);
            return 1;
        });
    }

    // Rebuilds the device list while a progress dialog is shown. The window is disabled and the
    // current page remembered first; the guard undoes both on return, so OnAction runs the hook
    // after the window is enabled again.
    int refreshDevices() {
        auto s = svc::current();
        const int u = uicid();
        enableWindow(window, false);
        int page = svc::GetValue(u, 0x10002);
        bool pageRestored = false;
        // Flag, page and window come back on every path, or the progress
        // window would never end.
        struct Guard {
            std::function<void()> f;
            ~Guard() {
                try {
                    f();
                } catch (...) {
                }
            }
        } guard{[&] {
            if (s->driver) s->driver->SetUpdateDeviceFlg(false);
            // Skipped when the normal path has already put the page back. If the refresh threw
            // before that point, the page is restored here.
            if (!pageRestored) svc::SetValue(u, 0x10002, page);
            enableWindow(window, true);
        }};
        // The flag is raised before the progress dialog is posted, so it is already set when that
        // dialog opens.
        if (s->driver) s->driver->SetUpdateDeviceFlg(true);
        auto dialogs = s->dialogs;
        // Posted as separate work so that this thread can go on with the refresh while the dialog
        // is open. It captures copies because it may outlive this call.
        dispatch::globalQueue(dispatch::Priority::High)->post([u, dialogs] {
            if (!dialogs) return;
            try {
                ui::onMainThread([&] {
                    DialogRequest r;
                    r.uicid = u;
                    r.dialogId = 8114;
                    r.scanId = 8126;
                    r.titleStringId = 9153;
                    r.messageId = 1;
                    r.showMode = 1;
                    dialogs->Open(r);
                });
            } catch (const dispatch::StoppedError&) {
            }
        });
        bool devices = false;
        try {
            if (s->browser) {
                // Held across start, wait and stop, so that another refresh taking the same lock
                // cannot begin between these steps.
                std::lock_guard lock(s->browser->RefreshLock());
                s->browser->RefreshList_Start();
                s->browser->RefreshList_Wait();
                s->browser->RefreshList_Stop();
            }
            // The page is put back before the devices are examined, so the update below works with
            // the page that was current at the start.
            svc::SetValue(u, 0x10002, page);
            pageRestored = true;
            devices = s->browser && s->browser->HasDevices();
        } catch (const std::exception&) {
            // A failed refresh counts as finding no devices: the update below is skipped and the
            // action still ends with 1.
            devices = false;
        }
        if (devices) {
            if (s->driver) s->driver->UpdateDeviceInfomation(u);
            svc::Update(u, 2);
            if (s->app) s->app->SetNWPushScanSettings(ids::control::kDevice, u, false, true, false);
        }
        return 1;
    }

    // Handles a change of device: updates the model, shows any warnings and then sends the push
    // scan settings, whether or not there were warnings. An unchanged value does nothing.
    int settingsCheck(int value) {
        if (value == item().Value()) return 1;
        auto s = svc::current();
        const int u = uicid();
        svc::Update(u, 2);
        std::vector<unsigned> warnings;
        if (s->bridge) s->bridge->GetWarningInfo(u, warnings);
        if (!warnings.empty()) {
            std::string list;
            // Each warning becomes an indented line, so texts A and B give " A\n B\n", which is
            // then inserted into string 3929 as one argument.
            for (unsigned w : warnings) list += " " + svc::Read(u, int(w)) + "\n";
            std::string message = FormatText(svc::Read(u, 3929), {list});
            std::string button = svc::Read(0, 3899);
            if (s->messages) ui::onMainThread([&] { s->messages->RunAlert(window, message, button); });
        }
        if (s->app) s->app->SetNWPushScanSettings(ids::control::kDevice, u, false, true, false);
        return 1;
    }

    // Maps a control id and its new value to a step. A result of 3 means a completion will run the
    // hook later; otherwise OnAction runs it straight away. Ids and options with no work of their
    // own return 1, so the hook still follows. A new step that returns 3 must keep the context and
    // make sure it is released.
    int decide(int id, int value) {
        auto s = svc::current();
        switch (id) {
            case ids::page::kAuto:
            case ids::page::kPhoto:
            case ids::page::kDocument:
            case ids::page::kCopy:
            case ids::page::kDriver:
            case ids::page::kCustom:
            case ids::page::kOcr:
            case ids::page::kEmail:
            case ids::page::kPdf:
            case ids::page::kDocumentDuplex:
            case 8111:
                return run(id, false);
            case ids::page::kStitch:
            case 3309:
            case 3340:
            case ids::control::kPreferences:
            case 8107:
            case 8112:
                return run(id, true);
            case 8014:
            case 8015:
                // These two ids run function 8111 with the descriptor registered for the callback,
                // whereas id 8111 itself runs without it.
                return run(8111, true);
            case ids::page::kDuplexOptions:
            case ids::page::kOptions:
            case ids::page::kBinding:
                return subDialog(id);
            case ids::control::kOpenWith:
            case ids::control::kMailWith:
            case ids::control::kPrintWith:
            case ids::control::kDocumentWith:
            case ids::control::kOcrWith:
            case ids::control::kFolder:
            case ids::control::kSendTo:
                return value == 4054 ? addApplication(id) : 1;
            case ids::control::kPaper:
                return value == 4262 ? customValue(id, value) : 1;
            case ids::control::kCopyScaling:
                return value == 4510 ? customValue(id, value) : 1;
            case ids::control::kOutputResolution:
                return value == 5251 ? customValue(id, value) : 1;
            case ids::control::kChooseFolder:
                return selectFolder();
            case ids::control::kButtonScan:
                return modalDialog(8115);
            case 9320:
                return modalDialog(8116);
            case 3770: {
                enableWindow(window, false);
                modalDialog(8116);
                enableWindow(window, true);
                return 1;
            }
            case ids::control::kRefresh:
                return refreshDevices();
            case ids::control::kDevice:
                return value != item().Value() ? settingsCheck(value) : 1;
            case ids::control::kHelp:
            case 3633:
            case 3634:
            case 3637:
            case 3692:
            case 3693:
            case 3694:
            case 9321:
            case 9614:
                return s->app ? s->app->LaunchManual(id, uicid()) : 1;
            case 8019:
                if (value == 9135) svc::SetValue(uicid(), 0x50000, kUnitInch);
                if (value == 9140) svc::SetValue(uicid(), 0x50000, kUnitMillimetre);
                return 1;
            case 9613:
                // Any value other than kOn is stored as 5061.
                svc::SetValue(uicid(), 0x5001A, value == ids::value::kOn ? 5060 : 5061);
                return 1;
            case 9618:
                svc::SetValue(uicid(), 0x5001E, value == ids::value::kOn ? 5090 : 5091);
                return 1;
            default:
                return 1;
        }
    }
};

// Runs in two passes. Called on a row, it copies the row into a new context and calls itself on
// that copy; the second pass finds its own context and does the work. The row may thus be moved or
// deleted while the action runs.
int CUIItemCore::OnAction(int ctrlID, int value, QWidget* window) {
    auto ctx = m_context.lock();
    // The address test matters because copies of a descriptor also copy the weak context pointer.
    // Only the descriptor stored inside the context may act for it.
    if (!ctx || &ctx->item != this) {
        // An action outside a list event: it gets a context of its own.
        ctx = std::make_shared<ActionContext>();
        ctx->life = m_pPostProcessOwner ? m_pPostProcessOwner->Life() : nullptr;
        ctx->window = window;
        ctx->hadWindow = window != nullptr;
        ctx->item = *this;
        ctx->ctrlId = m_nCtrlID;
        ctx->uicid = m_nUICID;
        ctx->hook = m_pfnPostProcess;
        // This is a weak pointer, so the context does not own itself. During the nested call the
        // local ctx keeps it alive; after that, only an entry in the pending set or a completion's
        // capture does.
        ctx->item.m_context = ctx;
        m_context = ctx;
        m_pfnPostProcess = nullptr;  // the hook now belongs to the action
        return ctx->item.OnAction(ctrlID, value, window);
    }
    try {
        // Remembered before the action starts, because a dialog will take the focus away.
        ui::onMainThread([&] { ctx->focus = QApplication::focusWidget(); });
    } catch (const dispatch::StoppedError&) {
        return 1;
    }
    int result = 1;
    try {
        result = ActionRunner{ctx, window}.decide(ctrlID, value);
    } catch (const dispatch::StoppedError&) {
        return 1;  // the application is ending
    }
    // The completion now owns the rest: it runs the hook and releases the context.
    if (result == 3) return 3;
    try {
        InvoleCallbackFunction();
    } catch (const dispatch::StoppedError&) {
    }
    return result;
}

// Ends an action on the GUI thread: hook, focus, then release. It may be called more than once,
// for instance by a completion and again by OnAction, and the context's hook still runs a single
// time.
void CUIItemCore::InvoleCallbackFunction() {
    ui::onMainThread([this] {
        auto ctx = m_context.lock();
        if (!ctx || &ctx->item != this) {
            // A row without a context: its hook runs with its own list.
            if (m_pfnPostProcess) {
                auto fn = m_pfnPostProcess;
                // Cleared before the call, so a hook that comes back here does not run again.
                m_pfnPostProcess = nullptr;
                fn(m_pPostProcessOwner, this);
            }
            return;
        }
        auto keepAlive = ctx;  // the hook may end the pending action's last owner
        if (ctx->hook && !ctx->hookRan) {
            // Set before the call for the same reason. The hook receives a null list when the list
            // or its window is gone.
            ctx->hookRan = true;
            ctx->hook(ctx->liveList(), &ctx->item);
        }
        // The guarded pointer is null if the widget was deleted meanwhile, and a hidden widget is
        // not given the focus.
        if (ctx->focus && ctx->liveList() && ctx->focus->isVisible()) ctx->focus->setFocus(Qt::OtherFocusReason);
        // The context, and with it this descriptor, may be destroyed when this lambda ends. A
        // caller without its own reference must not use the item afterwards.
        release(ctx.get());
    });
}

}  // namespace settingsui
