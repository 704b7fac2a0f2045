#!/usr/bin/python3
# Writes sample.xls, the legacy-format workbook the import tests read (python3-xlwt).
import datetime
import xlwt

book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet("Data")
date_style = xlwt.easyxf(num_format_str="yyyy-mm-dd")
for col, name in enumerate(["Name", "Qty", "Price", "Day", "Done"]):
    sheet.write(0, col, name)
rows = [
    ("苹果", 12, 1.5, datetime.date(2024, 3, 4), True),
    ("Pear", 7, 0.25, datetime.date(2023, 12, 31), False),
]
for r, row in enumerate(rows, start=1):
    sheet.write(r, 0, row[0])
    sheet.write(r, 1, row[1])
    sheet.write(r, 2, row[2])
    sheet.write(r, 3, row[3], date_style)
    sheet.write(r, 4, row[4])
book.add_sheet("Other").write(0, 0, "not read")
book.save("sample.xls")
