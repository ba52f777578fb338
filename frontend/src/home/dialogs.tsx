import type { RemoteConfig } from "../bridge/remoteConfig";
import { Dialog, LinkButton } from "./Dialog";
import type { UpdateMode } from "./version";

const SUPPORT = "ارتباط با پشتیبانی";
const PURCHASE = "خرید/تمدید سرویس";

type Props = { data: RemoteConfig | null; onClose: () => void };

/** Shown when the back end has no remote configuration; its button has nothing to open then. */
export function Modal({ data, onClose }: Props) {
  return (
    <Dialog
      testId="modal"
      message="آی پی شما در لیست آی پی های معرفی شده به تاورین نیست!"
      onVeilClick={onClose}
      onEscape={onClose}
    >
      <LinkButton label={SUPPORT} link={data?.ticketing_link} />
    </Dialog>
  );
}

export function FailModal({ data, onClose }: Props) {
  return (
    <Dialog
      testId="fail-modal"
      message="اتصال شما با مشکل مواجه شده است لطفا مجددا تلاش بفرمایید"
      onVeilClick={onClose}
      onEscape={onClose}
    >
      <LinkButton label={SUPPORT} link={data?.ticketing_link} />
    </Dialog>
  );
}

export function ChargeModal({ data, onClose }: Props) {
  return (
    <Dialog
      testId="charge-modal"
      message="اعتبار سرویس شما به پایان رسیده است و یا لینک به روزرسانی وارد شده معتبر نیست"
      onVeilClick={onClose}
      onEscape={onClose}
    >
      <LinkButton label={PURCHASE} link={data?.purchase_link} />
      <LinkButton label={SUPPORT} link={data?.ticketing_link} />
    </Dialog>
  );
}

/** A required update cannot be dismissed: it keeps covering the page and the title bar's buttons. */
export function UpdateModal({ data, mode, onClose }: Props & { mode: UpdateMode }) {
  const optional = mode === "Optional";
  return (
    <Dialog
      testId="update-modal"
      message="نسخه جدید برای تاورین منتشر شده است!"
      onVeilClick={() => {
        if (optional) onClose();
      }}
      onEscape={optional ? onClose : undefined}
    >
      <div dir="rtl" className="flex justify-center gap-2">
        <LinkButton label="به روز رسانی" link={data?.update_link} className="w-20 text-center" />
        {optional && (
          <button
            type="button"
            className="w-20 rounded-full bg-rose-500 px-2 py-3 text-center text-xs font-semibold text-white"
            onClick={onClose}
          >
            انصراف
          </button>
        )}
      </div>
    </Dialog>
  );
}
