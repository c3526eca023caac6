/** One text in both languages of the panel. */
export interface Text {
  de: string;
  en: string;
}

export type TextTable = Record<string, Text>;
