import {describe, expect, it} from 'vitest';

import {visibleName} from './visibleText';

describe('visibleName', () => {
  it.each([
    ['Reviewer', 'Reviewer'],
    ['invoice\u202Efdp.exe', 'invoice\\u{202E}fdp.exe'],
    ['two\nlines\r\t', 'two\\u{000A}lines\\u{000D}\\u{0009}'],
    ['a\u0000b\u007Fc\u0085d', 'a\\u{0000}b\\u{007F}c\\u{0085}d'],
    ['\u2066isolated\u2069 \u200Fmark\u061C \u2028', '\\u{2066}isolated\\u{2069} \\u{200F}mark\\u{061C} \\u{2028}'],
    ['Ünïcödé 名前 🙂', 'Ünïcödé 名前 🙂'],
  ])('shows %j as %j', (name, shown) => {
    expect(visibleName(name)).toBe(shown);
  });
});
