import { useRef, useState } from "react";
import { CHECK_HOST, WEB_HOST } from "../config";
import { checkUrl, type UrlStatus } from "./checkUrl";
import { DarkPage } from "./DarkPage";

const RESULT_TEXT: Record<UrlStatus, string> = {
  "": "",
  blocked: "این سایت از خارج از تاورین محدود شده است",
  supported: "این سایت توسط تاورین پشتیبانی میشود",
  not_supported: "این سایت توسط تاورین پشتیبانی نمیشود",
  error: "خطایی رخ داده است لطفا مجددا تلاش کنید",
};

/** Asks the service whether it supports the site typed in; one check at a time. */
export function CheckDns() {
  const [searchTerm, setSearchTerm] = useState("");
  const [loading, setLoading] = useState(false);
  const [urlStatus, setUrlStatus] = useState<UrlStatus>("");
  // One check at a time: the button only looks disabled while one runs.
  const inFlight = useRef(false);

  const onCheck = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setUrlStatus("");
    setLoading(true);
    // The text goes as typed: no trimming, and an empty field is sent too.
    const status = await checkUrl(`https://${WEB_HOST}`, searchTerm);
    inFlight.current = false;
    setLoading(false);
    setUrlStatus(status);
  };

  return (
    <DarkPage testId="page-check-dns" name="بررسی DNS" title="بررسی DNS">
      <div className="mt-10 flex flex-col gap-4">
        <input
          type="text"
          data-testid="check-url-field"
          aria-label="نشانی سایت"
          data-loomview-drag="false"
          placeholder={CHECK_HOST}
          value={searchTerm}
          onChange={(event) => setSearchTerm(event.target.value)}
          className="w-full border-b-2 border-[#5e5e5e] bg-transparent pb-1 text-[#ececec] outline-none focus:border-[#de6737]"
        />
        {/*
          Refuses clicks while a check runs without being disabled, so that it
          keeps the keyboard's focus through the check.
        */}
        <button
          type="button"
          data-testid="check-url-button"
          aria-disabled={loading}
          onClick={() => void onCheck()}
          className="w-full bg-[#5a595b] py-2 text-sm text-[#ececec] aria-disabled:opacity-50"
        >
          شروع تست
        </button>
      </div>
      {/* Read out by screen readers when a result arrives. */}
      <p data-testid="check-url-result" role="status" className="mt-4 text-center text-sm text-[#ececec]">
        {RESULT_TEXT[urlStatus]}
      </p>
    </DarkPage>
  );
}
