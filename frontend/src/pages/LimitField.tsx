import { useEffect, useId, useRef, useState } from "react";
import { bridge } from "../bridge/bridge";
import { digitsOnly, toLatinDigits } from "../digits";
import { checkRecordLimit, RECORD_LIMIT_KEY } from "../logs/recordLimit";

/**
 * The limit on the records the Logs page shows: a whole number from 1 to
 * 100 000, typed in Latin, Persian or Arabic-Indic digits (a number input
 * would refuse the last two). Each good value is stored at once; anything
 * else is refused with a message beside the field, and the last good value
 * stays, and comes back into the field when it loses the focus.
 */
export function LimitField() {
  const [text, setText] = useState("");
  const [message, setMessage] = useState("");
  // The last good value: what the store holds ("" while none is stored).
  const good = useRef("");
  // Typing before the stored value has come in wins over it.
  const typed = useRef(false);
  const messageId = useId();

  useEffect(() => {
    let open = true;
    bridge.front
      .LoadString(RECORD_LIMIT_KEY, "")
      .then((stored) => {
        const check = checkRecordLimit(stored);
        if (!open || !check.ok) return;
        good.current = String(check.value);
        if (!typed.current) setText(good.current);
      })
      .catch((error: unknown) => console.error("LoadString failed:", error));
    return () => {
      open = false;
    };
  }, []);

  const onChange = (value: string) => {
    typed.current = true;
    const digits = digitsOnly(value);
    setText(digits);
    const check = checkRecordLimit(digits);
    if (!check.ok) {
      setMessage(check.message);
      return;
    }
    setMessage("");
    const stored = String(check.value);
    if (stored === good.current) return;
    good.current = stored;
    bridge.front.StoreString(RECORD_LIMIT_KEY, stored).catch((error: unknown) => console.error("StoreString failed:", error));
  };

  const latin = toLatinDigits(text);
  return (
    <>
      <input
        id="limit"
        type="text"
        inputMode="numeric"
        placeholder="1000"
        data-loomview-drag="false"
        data-value={latin === "" ? "" : Number(latin)}
        aria-invalid={message !== ""}
        aria-describedby={message ? messageId : undefined}
        value={text}
        onChange={(event) => onChange(event.target.value)}
        onBlur={() => {
          if (message === "") return;
          setText(good.current);
          setMessage("");
        }}
        className="border-b-2 border-[#5e5e5e] bg-transparent pb-1 text-[#ececec] outline-none focus:border-[#de6737] aria-invalid:border-[#ff8a65]"
      />
      {message && (
        <p id={messageId} data-testid="limit-message" role="alert" className="text-xs text-[#ff8a65]">
          {message}
        </p>
      )}
    </>
  );
}
