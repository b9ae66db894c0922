# Facts each simulated model answers with. Sourced by the tablet command.
# shellcheck shell=bash
# shellcheck disable=SC2034  # the variables are read by the sourcing script

profile_load() {
  case "$1" in
    rm2)
      P_ARCH=armv7l; P_DTMODEL="reMarkable 2.0"; P_RES="1404,1872"
      P_FW=20250612101530; P_IMG=3.20.0.92; P_KREL="5.4.70-v1.6.1-rm11x"
      P_ROOTDEV=0; P_ROOT_MB=256; P_HOME_MB=6500; P_STOCK_KERNEL="" ;;
    rmpp)
      P_ARCH=aarch64; P_DTMODEL="reMarkable Ferrari"; P_RES="2160,2880"
      P_FW=20260702000000; P_IMG=3.28.0.130; P_KREL="6.12.20+git+5b9b3a1c0d2e"
      P_ROOTDEV=1; P_ROOT_MB=640; P_HOME_MB=25000; P_STOCK_KERNEL="fitImage.ahab-6.12.20+git+5b9b3a1c0d2e" ;;
    rmppm)
      P_ARCH=aarch64; P_DTMODEL="reMarkable Chiappa"; P_RES="1696,954"
      P_FW=20260702000000; P_IMG=3.28.0.130; P_KREL="6.12.20+git+5b9b3a1c0d2e"
      P_ROOTDEV=1; P_ROOT_MB=640; P_HOME_MB=24000; P_STOCK_KERNEL="fitImage.ahab-6.12.20+git+5b9b3a1c0d2e" ;;
    *) return 1 ;;
  esac
  P_NAME=$1
  P_ANDROID_KREL="6.12.49+git+f21cbcc9ed9a"
}

# /proc/cpuinfo in the shape the model's kernel prints; " atomics" (LSE) only on aarch64.
profile_cpuinfo() {
  local i
  if [ "$P_ARCH" = aarch64 ]; then
    for i in 0 1 2 3; do
      printf 'processor\t: %d\nBogoMIPS\t: 16.00\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x2\nCPU part\t: 0xd05\nCPU revision\t: 0\n\n' "$i"
    done
  else
    for i in 0 1; do
      printf 'processor\t: %d\nmodel name\t: ARMv7 Processor rev 10 (v7l)\nBogoMIPS\t: 48.00\nFeatures\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpd32\nCPU implementer\t: 0x41\nCPU architecture: 7\nCPU variant\t: 0x2\nCPU part\t: 0xc09\nCPU revision\t: 10\n\n' "$i"
    done
    printf 'Hardware\t: Freescale i.MX7 Dual (Device Tree)\nRevision\t: 0000\nSerial\t\t: 0000000000000000\n'
  fi
}
