// The window sizes the panel's layout is checked at: a laptop and a small window.
export const SIZES = [
  { name: 'wide', width: 1280, height: 800 },
  { name: 'small', width: 800, height: 600 },
];
