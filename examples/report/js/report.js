// Adds up the monthly figures of the table and shows the quarter's total below it.
document.addEventListener("DOMContentLoaded", () => {
  const cells = document.querySelectorAll("#months td[data-value]");
  let total = 0;
  cells.forEach((cell) => { total += Number(cell.dataset.value); });
  document.getElementById("total").textContent = `Quarter total: ${total} thousand`;
});
