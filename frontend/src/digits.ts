// Digits in the three scripts a Persian keyboard may give: Latin, Persian
// (U+06F0..) and Arabic-Indic (U+0660..).
const PERSIAN_ZERO = 0x06f0;
const ARABIC_INDIC_ZERO = 0x0660;

/** The text with Persian and Arabic-Indic digits turned into Latin ones. */
export function toLatinDigits(text: string): string {
  return text.replace(/[\u06f0-\u06f9\u0660-\u0669]/g, (digit) => {
    const code = digit.charCodeAt(0);
    return String(code - (code >= PERSIAN_ZERO ? PERSIAN_ZERO : ARABIC_INDIC_ZERO));
  });
}

/** The text with its Latin digits written in Persian, as the page shows numbers. */
export function toPersianDigits(text: string): string {
  return text.replace(/[0-9]/g, (digit) => String.fromCharCode(PERSIAN_ZERO + Number(digit)));
}

/** Whether the text holds a decimal digit of any script but ASCII's. */
export function hasNonAsciiDigits(text: string): boolean {
  return /(?![0-9])\p{Nd}/u.test(text);
}

/** Only the digits of the text, of whichever of the three scripts. */
export function digitsOnly(text: string): string {
  return text.replace(/[^0-9\u06f0-\u06f9\u0660-\u0669]/g, "");
}
