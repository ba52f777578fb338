// The product mark, kept under fixed names in public/assets: the tray loads the same files.
export const LOGO_ON = "/assets/logoOn-CnohwuaP.png";
export const LOGO_OFF = "/assets/logoOff-vRh5y0YK.png";
