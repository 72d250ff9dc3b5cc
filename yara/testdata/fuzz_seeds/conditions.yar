private global rule cond {
  condition:
    (1 + 2 * 3 - 4 \ 2 % 3 == ~x & 0xFF | y ^ z << 2 >> 1) and not defined pe.x
    and pe.sections[0].name iequals ".text" and math.entropy(0, filesize) >= 7.5
    and a contains "x" and b matches /re/i and 50% of them and any of (r1, r2*)
    and for any of ($a*) : ($ at 0) and for all i in (1..#a) : (@a[i] < 100)
    and for any k, v in dict : (k == "x") and none of them in (0..10) and all of them at 0
}
